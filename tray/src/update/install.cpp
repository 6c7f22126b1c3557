// GCC 12 at -O1 takes a string inside an error variant being returned for an
// uninitialised one (a false positive in the standard headers, hence before
// every include).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "update/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "state_file.h"
#include "text.h"
#include "update/unpack.h"

namespace tray::update::install {
namespace {

namespace fs = std::filesystem;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string io_text(std::error_code error) { return agent::errors::system_text(error); }

[[nodiscard]] InstallError here(std::string text) { return InstallError::Here{std::move(text)}; }
[[nodiscard]] InstallError not_the_app(std::string text) { return InstallError::NotTheApp{std::move(text)}; }

// Removes a folder and everything in it, quietly: cleaning up never turns an
// outcome into a failure.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The one item the staging folder must hold: a folder named *.app.
[[nodiscard]] std::expected<fs::path, InstallError> the_bundle_in(const fs::path& staging) {
  // The listing stops at its first error and reports it, so a partly read folder never passes as
  // one bundle.
  std::error_code error;
  fs::directory_iterator it(staging, error);
  if (error) return std::unexpected(InstallError::Io{"reading the unpacked update", error});
  std::vector<fs::directory_entry> items;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    items.push_back(*it);
  }
  if (error) return std::unexpected(InstallError::Io{"reading the unpacked update", error});
  std::error_code type_error;
  // The folder must hold exactly one entry, ending ".app" in that case, that is a real folder and
  // not a symbolic link. is_directory follows links, hence the separate test, and a stat error
  // makes it false, which rejects the entry.
  if (items.size() != 1 || items[0].path().extension() != ".app" || !items[0].is_directory(type_error) ||
      items[0].is_symlink(type_error))
    return std::unexpected(not_the_app("it isn't one app bundle"));
  return items[0].path();
}

// The new bundle's identifier and version, as its Info.plist says.
[[nodiscard]] std::expected<void, InstallError> check_identity(const fs::path& app, std::string_view identifier,
                                                               std::string_view version) {
  auto read = agent::state_file::read_text(app / "Contents" / "Info.plist");
  // An empty optional from the read is taken as no file and turned into a no-such-file error, so
  // both cases report alike.
  if (read && !*read) read = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (!read) return std::unexpected(not_the_app(fmt::format("no Info.plist: {}", io_text(read.error()))));
  const std::string& plist = **read;
  // A missing key reads as "", which never equals a non-empty identifier; it is quoted so that an
  // empty value shows in the message.
  const std::string found_id = plist_string(plist, "CFBundleIdentifier").value_or("");
  if (found_id != identifier)
    return std::unexpected(not_the_app(fmt::format("it's {}, not {}", agent::text::quoted(found_id), identifier)));
  const std::string found_version = plist_string(plist, "CFBundleShortVersionString").value_or("");
  if (found_version != version)
    return std::unexpected(
        not_the_app(fmt::format("it's version {}, not {}", agent::text::quoted(found_version), version)));
  return {};
}

// The two renames, the first undone when the second fails.
[[nodiscard]] std::expected<void, InstallError> swap(const fs::path& bundle, const fs::path& app, const Rename& rename,
                                                     const agent::clock::Clock& clock) {
  // The old bundle is moved aside under a hidden name in the same folder, ".<name>.old-" followed
  // by hex, which is_bundle_leftover recognises if it is never removed.
  const fs::path old = bundle.parent_path() / fmt::format(".{}.old-{}", bundle.filename().string(), random(clock));
  if (auto moved = rename(bundle, old); !moved)
    return std::unexpected(
        here(fmt::format("{} can't be moved: {}", agent::text::path_text(bundle), io_text(moved.error()))));
  // If the new bundle can't be renamed into place, the old one is renamed back; only when that
  // fails too is the old copy left under its hidden name, which the error gives.
  auto placed = rename(app, bundle);
  if (placed) {
    // Removing the moved-aside copy is best effort: a success stays a success, and a leftover
    // matches is_bundle_leftover.
    remove_quietly(old);
    return {};
  }
  if (auto back = rename(old, bundle); !back)
    return std::unexpected(
        here(fmt::format("the new app can't be put in place ({}), and the old one couldn't be put "
                         "back from {} ({})",
                         io_text(placed.error()), agent::text::path_text(old), io_text(back.error()))));
  return std::unexpected(here(fmt::format("the new app can't be put in place: {}", io_text(placed.error()))));
}

}  // namespace

std::string InstallError::display() const {
  if (const auto* e = get_if<Here>()) return fmt::format("can't update here: {}", e->text);
  if (const auto* e = get_if<NotTheApp>()) return fmt::format("the update isn't the app it should be: {}", e->text);
  const auto& e = std::get<Io>(kind());
  return fmt::format("{}: {}", e.context, io_text(e.error));
}

std::expected<void, std::error_code> rename_path(const fs::path& from, const fs::path& to) {
  // std::rename replaces within one file system and fails across devices, which is why staging is
  // made in the bundle's own folder.
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(agent::errors::last_error());
  return {};
}

std::expected<void, InstallError> replace_bundle(const fs::path& bundle, std::string_view package,
                                                 std::string_view identifier, std::string_view version,
                                                 const SignatureTest& test, const Rename& rename,
                                                 const agent::clock::Clock& clock) {
  const fs::path folder = bundle.parent_path();
  if (folder.empty()) return std::unexpected(here(fmt::format("{} has no folder", agent::text::path_text(bundle))));
  const std::string name = bundle.filename().string();
  // Leftover cleanup skips names that aren't valid UTF-8, so a bundle with such a name would leave
  // folders it never recognises.
  if (name.empty() || !agent::text::is_valid_utf8(name))
    return std::unexpected(here(fmt::format("{} has no name", agent::text::path_text(bundle))));

  // Staging is ".<name>.update-" followed by hex beside the bundle, so the final rename stays on
  // one file system.
  auto staging = new_dir(folder, fmt::format(".{}.update-", name), clock);
  if (!staging)
    return std::unexpected(
        here(fmt::format("can't write in {}: {}", agent::text::path_text(folder), io_text(staging.error()))));

  // The steps run inside this lambda so that, whatever the outcome, the staging folder is removed
  // right after it; on success the new app has already been renamed out of it.
  auto installed = [&]() -> std::expected<void, InstallError> {
    if (auto unpacked = unpack(package, *staging); !unpacked)
      return std::unexpected(not_the_app(fmt::format("it can't be unpacked: {}", unpacked.error())));
    auto app = the_bundle_in(*staging);
    if (!app) return std::unexpected(app.error());
    if (auto same = check_identity(*app, identifier, version); !same) return std::unexpected(same.error());
    // The signature test runs on the unpacked bundle before anything moves, so a bundle that fails
    // it never replaces the running one.
    if (auto signed_ok = test(*app); !signed_ok) return std::unexpected(not_the_app(signed_ok.error()));
    return swap(bundle, *app, rename, clock);
  }();
  remove_quietly(*staging);
  return installed;
}

std::expected<fs::path, std::error_code> new_dir(const fs::path& folder, std::string_view prefix,
                                                 const agent::clock::Clock& clock) {
  std::error_code last;
  // Up to eight names are tried, with the attempt digit appended so tries at the same clock
  // reading still differ; any error other than an existing name stops at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path path = folder / fmt::format("{}{}{}", prefix, random(clock), attempt);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    last = agent::errors::last_error();
    if (last != std::errc::file_exists) return std::unexpected(last);
  }
  return std::unexpected(last);
}

std::string random(const agent::clock::Clock& clock) {
  const auto since = clock.system().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The nanoseconds since the epoch, then the process id, both in hex with no separator; a time
  // before the epoch counts as 0. For example, 255 ns and pid 16 give "ff10".
  return fmt::format("{:x}{:x}", ns < 0 ? 0 : static_cast<unsigned long long>(ns),
                     static_cast<unsigned long>(::getpid()));
}

// A text search, not an XML parse: the first "<key>" with this exact name, optional white space,
// then a <string> value, trimmed; any other value type gives none.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key) {
  const std::string wanted = fmt::format("<key>{}</key>", key);
  std::size_t at = plist.find(wanted);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = plist.substr(at);
  // rest begins at the wanted key, so its first "</key>" is that key's own and find can't fail; 6
  // is the length of "</key>".
  rest = rest.substr(rest.find("</key>") + 6);
  rest = agent::text::trim_white_start(rest);
  constexpr std::string_view open = "<string>";
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  std::size_t end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(agent::text::trim_white(rest.substr(0, end)));
}

std::vector<std::string> codesign_verify_args(const fs::path& bundle, const std::optional<std::string>& requirement) {
  std::vector<std::string> args = {"--verify", "--strict", "--deep"};
  if (requirement) {
    args.emplace_back("-R");
    // A leading "=" makes codesign read the argument as requirement text rather than as a file
    // name.
    args.push_back(fmt::format("={}", *requirement));
  }
  args.push_back(bundle.native());
  return args;
}

std::optional<std::string> designated_requirement(std::string_view text) {
  constexpr std::string_view marker = "designated => ";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    auto line = agent::text::trim_white(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    while (line.starts_with('#')) line.remove_prefix(1);
    line = agent::text::trim_white_start(line);
    if (line.starts_with(marker)) {
      auto requirement = agent::text::trim_white(line.substr(marker.size()));
      if (!requirement.empty()) return std::string(requirement);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool names_a_team(std::string_view requirement) {
  return requirement.find("certificate leaf[subject.OU]") != std::string_view::npos;
}

bool is_bundle_leftover(std::string_view name, std::string_view bundle_name) {
  for (std::string_view kind : {".update-", ".old-"}) {
    std::string prefix = "." + std::string(bundle_name) + std::string(kind);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // The tail must be at least four hex digits and nothing else, as random and new_dir write it.
    // With the bundle "A.app", ".A.app.update-ff100" passes, while ".A.app.old-" and
    // ".A.app.update-x1y2" don't.
    if (rest.size() >= 4 && std::all_of(rest.begin(), rest.end(), is_hex)) return true;
  }
  return false;
}

std::vector<fs::path> remove_leftovers(const fs::path& folder,
                                       const std::function<bool(std::string_view)>& is_leftover) {
  std::vector<fs::path> removed;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // An unreadable folder removes nothing; an error partway through the listing stops there and
  // keeps what is already removed.
  if (error) return removed;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!agent::text::is_valid_utf8(name) || !is_leftover(name)) continue;
    std::error_code type_error;
    // Only real folders, which is what staging and moved-aside bundles are, get removed; a link or
    // file with a matching name is left, and a type error skips the entry.
    if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
    std::error_code remove_error;
    fs::remove_all(path, remove_error);
    // A folder that couldn't be wholly removed isn't listed, so the result holds only what is
    // gone.
    if (!remove_error) removed.push_back(path);
  }
  return removed;
}

}  // namespace tray::update::install
