/*
 * Finds World of Warcraft installs and checks a folder the user typed, resolving either one to a
 * retail Logs folder. Detection builds candidates from the Environment and Registry. Only for
 * macOS or Windows, and only when those give no install, it adds candidates from Disks. unique
 * then drops candidates with a repeated _retail_ path, and Search::look walks the rest through an
 * Fs, collecting checked folders, seen identities and Installs in order. folder_to_save trims the
 * typed text, rejects non-retail flavours, and picks the Logs folder with logs_folder_in, adding a
 * Note when that folder is empty or not made yet. RealFs and SystemDisks read the real file system
 * and turn errors into false or empty answers.
 */
#include "wow_folder.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "follow.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace agent::wow_folder {

namespace stdfs = std::filesystem;
using Path = std::filesystem::path;

namespace {

constexpr std::string_view kInstall = "World of Warcraft";
// Also compared with lower_name results, which are lower-cased, so it must stay all lower-case to
// ever match.
constexpr std::string_view kRetail = "_retail_";

// The path rebuilt from its components: no trailing "/", no empty or "."
// names inside, so that its parent and last name are what the user means.
Path tidy(const Path& path) {
  auto parts = paths::components(path);
  // When there are no components, the input comes back as given.
  if (parts.empty()) return path;
  Path out;
  for (const auto& part : parts) out /= part;
  return out;
}

std::optional<Path> parent_of(const Path& tidied) {
  // A root-only path such as "/" has no parent; a bare name such as "Logs" gets an empty path as
  // its parent, not none.
  if (!tidied.has_relative_path()) return std::nullopt;
  return tidied.parent_path();
}

Candidate candidate(Source source, Path folder) {
  Path retail = folder / kRetail;
  return {std::move(source), std::move(folder), std::move(retail)};
}

bool is_network(const Path& path) {
  auto type = platform::file_system_type(path);
  if (!type) return true;  // statistics that can't be read don't say "local"
  static const char* const network[] = {"nfs", "nfs4", "cifs", "smb",  "smb2", "smb3",
                                        "ncp", "9p",   "afs",  "ceph", "coda"};
  // FUSE volumes by the program that serves them: a local disk's (fuseblk,
  // ntfs-3g, exfat) is kept; one whose program isn't known can't say local.
  static const char* const network_fuse[] = {"sshfs",     "rclone",     "s3fs",      "gcsfuse",
                                             "curlftpfs", "smbnetfs",   "davfs",     "davfs2",
                                             "glusterfs", "ceph-fuse",  "goofys",    "blobfuse",
                                             "blobfuse2", "gvfsd-fuse", "onedriver", "google-drive-ocamlfuse",
                                             "moosefs",   "mfs",        "lizardfs",  "juicefs"};
  auto is = [&](std::string_view t) { return *type == t; };
  if (std::any_of(std::begin(network), std::end(network), is)) return true;
  // A bare "fuse" type does not name its serving program, so it counts as network.
  if (*type == "fuse") return true;
  if (type->starts_with("fuse.")) {
    // Drops the "fuse." prefix: "fuse.sshfs" gives "sshfs", which is listed and so network;
    // "fuse.ntfs-3g" is not listed and is kept as local.
    const std::string_view program = std::string_view(*type).substr(5);
    return std::any_of(std::begin(network_fuse), std::end(network_fuse), [&](const char* t) { return program == t; });
  }
  // Any other type, such as a local disk's, is local.
  return false;
}

std::optional<Path> canonical_of(const Path& path) {
  std::error_code ec;
  // canonical needs the path to exist; any failure gives none instead of throwing.
  Path out = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::string Source::display() const {
  struct Visitor {
    std::string operator()(const Registry& r) const {
      return fmt::format("the install registry ({}, {})", r.key, r.value);
    }
    std::string operator()(const Usual&) const { return "a usual install folder"; }
    std::string operator()(const OtherDisk&) const { return "a usual install folder on another disk"; }
  };
  return std::visit(Visitor{}, kind());
}

std::string SaveError::display() const {
  struct Visitor {
    std::string operator()(const NotRetail& e) const {
      return fmt::format("{} is {}, not retail: Morvish reads retail's logs only (World of Warcraft/_retail_/Logs)",
                         text::path_text(e.picked), e.description);
    }
    std::string operator()(const Missing& e) const {
      return fmt::format("{} doesn't exist: give the World of Warcraft folder, its _retail_ folder, or its Logs folder",
                         text::path_text(e.picked));
    }
  };
  return std::visit(Visitor{}, kind());
}

// --- the real file system ---

bool RealFs::is_dir(const Path& path) const {
  std::error_code ec;
  // The error-code overload returns false on failure rather than throwing.
  return stdfs::is_directory(path, ec);
}

bool RealFs::has_combat_logs(const Path& path) const {
  auto log = follow::find_log(path);
  // True only when find_log gives a result and that result itself tests true; no result counts as
  // no logs.
  return log && *log;
}

// Falls back on the path as given when it can't be resolved, so two spellings of a missing folder
// stay different identities.
Path RealFs::identity(const Path& path) const { return canonical_of(path).value_or(path); }

std::vector<std::string> RealFs::subfolders(const Path& path) const {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) return names;
  // A failed step stops the walk but keeps the names already gathered.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    // is_directory follows links, so a link to a folder counts; an entry that can't be checked is
    // skipped.
    if (!stdfs::is_directory(it->path(), dec)) continue;
    names.push_back(text::lossy_utf8(it->path().filename().native()));
  }
  // Sorted so the caller gets the byte order the interface promises.
  std::sort(names.begin(), names.end());
  return names;
}

// --- other disks ---

Path SystemDisks::default_volumes() {
  std::string user;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // Any lookup failure, or an empty login name, leaves user empty.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name &&
      *result->pw_name) {
    user = result->pw_name;
  }
  Path media = "/media";
  // A login "<name>" gives /media/<name>; without one, /media itself.
  return user.empty() ? media : media / user;
}

std::vector<Path> SystemDisks::list() const {
  std::vector<Path> out;
  // Resolved once and compared with every entry below.
  const auto root = canonical_of("/");
  std::error_code ec;
  stdfs::directory_iterator it(volumes_, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::lossy_utf8(it->path().filename().native());
    // Hidden, recovery, system and backup entries are never offered as disks.
    if (name.starts_with(".") || name == "Recovery" || name.starts_with("com.apple.") ||
        name.starts_with("Backups of ")) {
      continue;
    }
    Path volume = volumes_ / it->path().filename();
    if (is_network(volume)) continue;
    // When neither path resolves, both are none and compare equal, so that entry is left out as
    // well.
    if (canonical_of(volume) == root) continue;  // the start-up disk's own entry
    out.push_back(std::move(volume));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- the search ---

namespace {

// The prefixes kept side by side in a folder (one per game or per bottle):
// each entry, not a hidden one, whose below/drive_c is a folder, as entry/below,
// by name.
std::vector<Path> prefixes_in(const Path& folder, const Path& below) {
  std::vector<Path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  // The !ec test ends the loop on an open or step error, keeping what was found.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with('.')) continue;
    // An empty below makes the entry itself the prefix; "pfx" gives compatdata/<id>/pfx.
    Path prefix = below.empty() ? it->path() : it->path() / below;
    std::error_code dir_ec;
    // Only folders holding a drive_c count as prefixes.
    if (stdfs::is_directory(prefix / "drive_c", dir_ec)) out.push_back(std::move(prefix));
  }
  // Sorted by native text so entries side by side come by name.
  std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.native() < b.native(); });
  return out;
}

// The player's Wine prefixes, in this order: WINEPREFIX when it is an
// absolute path, else ~/.wine; each ~/Games/<name> (Lutris); Bottles'
// bottles, installed natively (in XDG_DATA_HOME when that is an absolute
// path, then in ~/.local/share), then as a Flatpak; the Proton prefixes of
// Steam's folders (XDG_DATA_HOME's first). A prefix reached more than one way
// (~/.steam/steam is mostly a link to ~/.local/share/Steam) comes once, where
// first met.
std::vector<Path> wine_prefixes(const std::optional<Path>& home) {
  std::vector<Path> found;
  if (auto first = platform::base_dir(std::getenv("WINEPREFIX"), home, ".wine")) found.push_back(std::move(*first));
  // XDG_DATA_HOME when it is an absolute path: without a home, the rule
  // falls back on nothing.
  const auto data_home = platform::base_dir(std::getenv("XDG_DATA_HOME"), std::nullopt, {});
  // The folders holding prefixes side by side, below a base folder, and
  // where the prefix lies in each entry (a Proton prefix in its pfx).
  const struct {
    // References to home and data_home, which outlive this array.
    const std::optional<Path>& base;
    const char* folder;
    const char* below;
  } side_by_side[] = {
      {home, "Games", ""},
      {data_home, "bottles/bottles", ""},
      {home, ".local/share/bottles/bottles", ""},
      {home, ".var/app/com.usebottles.bottles/data/bottles/bottles", ""},
      {data_home, "Steam/steamapps/compatdata", "pfx"},
      {home, ".steam/steam/steamapps/compatdata", "pfx"},
      {home, ".local/share/Steam/steamapps/compatdata", "pfx"},
      {home, ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata", "pfx"},
  };
  for (const auto& [base, folder, below] : side_by_side) {
    // A folder whose base is unknown, such as a relative XDG_DATA_HOME, is skipped.
    if (!base) continue;
    auto prefixes = prefixes_in(*base / folder, below);
    found.insert(found.end(), prefixes.begin(), prefixes.end());
  }
  std::vector<Path> out;
  std::vector<Path> identities;
  for (auto& prefix : found) {
    // Canonical when the prefix resolves, else its lexically normal form; the first prefix with a
    // given identity is kept.
    Path identity = canonical_of(prefix).value_or(prefix.lexically_normal());
    if (std::find(identities.begin(), identities.end(), identity) != identities.end()) continue;
    identities.push_back(std::move(identity));
    out.push_back(std::move(prefix));
  }
  return out;
}

}  // namespace

Environment Environment::current() {
  Environment env;
  const auto home = platform::home_dir();
  // /Applications comes before ~/Applications, so its install is found first.
  env.app_folders.emplace_back("/Applications");
  if (home) env.app_folders.push_back(*home / "Applications");
  // The game runs under Wine here: its Windows program folders are inside
  // the player's prefixes.
  for (const auto& prefix : wine_prefixes(home)) {
    // Each prefix gives "Program Files (x86)" before "Program Files".
    env.program_folders.push_back(prefix / "drive_c" / "Program Files (x86)");
    env.program_folders.push_back(prefix / "drive_c" / "Program Files");
  }
  // With MacOs, usual_places searches app_folders and disk_places uses the macOS disk layouts.
  env.platform = Platform::MacOs;
  return env;
}

void Search::look(const std::vector<Candidate>& candidates, const Fs& fs) {
  auto seen_before = [&](const Path& identity) {
    return std::any_of(seen.begin(), seen.end(), [&](const Path& p) { return paths::same(p, identity); });
  };
  for (const auto& c : candidates) {
    // Every candidate's install folder is recorded once, matched by paths::same, whether or not it
    // exists.
    if (std::none_of(checked.begin(), checked.end(), [&](const Path& p) { return paths::same(p, c.folder); })) {
      checked.push_back(c.folder);
    }
    if (fs.is_dir(c.retail)) {
      Path identity = fs.identity(c.retail);
      // Compares resolved identities, so a link and its target give one install.
      if (seen_before(identity)) continue;  // the same install reached another way
      seen.push_back(std::move(identity));
      Install install{c, false, false};
      const Path logs = c.retail / "Logs";
      install.logs_folder_exists = fs.is_dir(logs);
      // has_combat_logs is asked only when Logs exists.
      install.holds_combat_logs = install.logs_folder_exists && fs.has_combat_logs(logs);
      installs.push_back(std::move(install));
    } else if (fs.is_dir(c.folder)) {
      Path identity = fs.identity(c.folder);
      if (!seen_before(identity)) seen.push_back(std::move(identity));
    }
  }
}

std::vector<Candidate> usual_places(const Environment& env, const Registry& registry) {
  std::vector<Candidate> out;
  switch (env.platform) {
    case Platform::MacOs:
      for (const auto& apps : env.app_folders) out.push_back(candidate(Source::usual(), apps / kInstall));
      break;
    case Platform::Windows:
      // Each registry entry becomes a candidate whose source carries its key and value.
      for (const auto& [place, folder] : registry.install_paths()) {
        out.push_back(candidate(Source{place}, folder));
      }
      break;
    // Other platforms get only the program folders below.
    case Platform::Other: break;
  }
  // Program folders come last on every platform.
  for (const auto& programs : env.program_folders) out.push_back(candidate(Source::usual(), programs / kInstall));
  return out;
}

std::vector<Candidate> disk_places(const std::vector<Path>& disks, Platform platform) {
  std::vector<Candidate> out;
  for (const auto& disk : disks) {
    if (platform == Platform::MacOs) {
      // On macOS a disk gives three candidates: <disk>/Applications/World of Warcraft,
      // <disk>/World of Warcraft and <disk>/Games/World of Warcraft.
      out.push_back(candidate(Source::other_disk(), disk / "Applications" / kInstall));
    }
    // Other platforms get no disk candidates.
    if (platform == Platform::MacOs || platform == Platform::Windows) {
      out.push_back(candidate(Source::other_disk(), disk / kInstall));
      out.push_back(candidate(Source::other_disk(), disk / "Games" / kInstall));
    }
  }
  return out;
}

std::vector<Candidate> unique(std::vector<Candidate> candidates) {
  std::vector<Candidate> out;
  for (auto& c : candidates) {
    // The first candidate per _retail_ path wins, so its source is the one reported.
    if (std::none_of(out.begin(), out.end(),
                     [&](const Candidate& kept) { return paths::same(kept.retail, c.retail); })) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

Detected detect_with(const Environment& env, const Registry& registry, const Disks& disks, const Fs& fs) {
  Search search;
  search.look(unique(usual_places(env, registry)), fs);
  // The same Search carries on, so checked keeps growing and installs already seen are not counted
  // twice.
  if (search.installs.empty() && (env.platform == Platform::MacOs || env.platform == Platform::Windows)) {
    search.look(unique(disk_places(disks.list(), env.platform)), fs);
  }
  // Every install folder looked at goes into NotFound, in order.
  if (search.installs.empty()) return NotFound{std::move(search.checked)};
  // The first install in search order is the answer; the rest go into others.
  Found found{search.installs.front(), {}};
  found.others.assign(search.installs.begin() + 1, search.installs.end());
  return found;
}

Detected detect() { return detect_with(Environment::current(), SystemRegistry{}, SystemDisks{}, RealFs{}); }

// --- a picked folder ---

std::optional<std::string> lower_name(const Path& path) {
  auto parts = paths::components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  // Root, "." and ".." have no usable name.
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return text::ascii_lower(text::lossy_utf8(last));
}

bool is_flavour(std::string_view lower) {
  // "_x_" passes; "__" fails the length test.
  return text::char_count(lower) > 2 && lower.starts_with('_') && lower.ends_with('_');
}

Path logs_folder_in(const Path& path, const Fs& fs) {
  const auto name = lower_name(path);
  // A folder named Logs is taken as is, even if it holds a _retail_ folder.
  if (name == "logs") return path;
  if (fs.is_dir(path / kRetail)) return path / kRetail / "Logs";
  // The Logs path is given even when it doesn't exist yet.
  if (name == kRetail) return path / "Logs";
  return path;
}

std::expected<ToSave, SaveError> folder_to_save(std::string_view picked_text, const Fs& fs) {
  std::string_view text = picked_text;
  // Only valid UTF-8 is trimmed: trailing white space, then trailing quotes, then white space
  // again, so `/x/World of Warcraft" ` becomes /x/World of Warcraft.
  if (text::is_valid_utf8(text)) {
    text = text::trim_white_end(text);
    while (text.ends_with('"')) text.remove_suffix(1);
    text = text::trim_white_end(text);
  }
  // picked keeps the trimmed text for messages; path is the tidied form that is checked.
  const Path picked{std::string(text)};
  const Path path = tidy(picked);

  const auto name = lower_name(path);
  const auto parent = parent_of(path);
  const auto parent_name = parent ? lower_name(*parent) : std::nullopt;

  // A flavour folder other than _retail_, such as _classic_, is refused.
  if (name && is_flavour(*name)) {
    if (*name != kRetail) {
      return std::unexpected(SaveError{SaveError::NotRetail{picked, fmt::format("the game's {} folder", *name)}});
    }
  } else if (name == "logs" && parent_name && is_flavour(*parent_name) && *parent_name != kRetail) {
    return std::unexpected(SaveError{SaveError::NotRetail{picked, fmt::format("the game's {} logs", *parent_name)}});
  }

  // An existing install folder with no _retail_ but other flavour folders, such as only _classic_,
  // is refused and those folders are listed.
  if (fs.is_dir(path) && !fs.is_dir(path / kRetail) && name != kRetail) {
    std::vector<std::string> flavours;
    for (auto& sub : fs.subfolders(path)) {
      if (is_flavour(text::ascii_lower(sub))) flavours.push_back(std::move(sub));
    }
    if (!flavours.empty()) {
      return std::unexpected(SaveError{SaveError::NotRetail{
          picked, fmt::format("a World of Warcraft folder with only {} in it", fmt::join(flavours, ", "))}});
    }
  }

  Path logs = logs_folder_in(path, fs);
  const bool named = lower_name(logs) == "logs";
  if (fs.is_dir(logs)) {
    std::optional<Note> note;
    // The note is set only when no combat log is found; its kind depends on whether the folder is
    // named Logs.
    if (!fs.has_combat_logs(logs)) note = named ? Note::NoCombatLogYet : Note::NotNamedLogs;
    return ToSave{std::move(logs), note};
  }
  // A missing Logs folder whose _retail_ parent exists is saved with NotYetMade.
  if (auto up = parent_of(logs); up && named && lower_name(*up) == kRetail && fs.is_dir(*up)) {
    return ToSave{std::move(logs), Note::NotYetMade};
  }
  // Anything else is reported as missing.
  return std::unexpected(SaveError{SaveError::Missing{picked}});
}

}  // namespace agent::wow_folder
