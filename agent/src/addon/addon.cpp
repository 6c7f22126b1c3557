/*
 * Locates the game's AddOns folder from a Logs folder, classifies the Morvish folder there by its
 * table of contents and files against the built-in copy, and installs that copy. status reads the
 * toc's marker field and Version and compares them with bundled_version through compare_versions.
 * may_update_unasked applies stricter rules to the same reads. install refuses what status calls
 * Foreign or Newer, clears leftover temporary files, then writes each entry of FILES in order
 * under its temporary name.
 */
#include "addon/addon.h"

#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "state_file.h"
#include "text.h"

namespace agent::addon {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "Morvish";

// Whitespace around a part is ignored, so "1. 2" reads as [1, 2].
std::optional<std::uint64_t> version_part(std::string_view part) {
  return text::parse_unsigned(text::trim_white(part));
}

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    // "1.2.1" splits into [1, 2, 1]; one part that doesn't parse makes the whole version
    // unreadable.
    std::size_t dot = version.find('.', start);
    auto part =
        version_part(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    out.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Whether each file of the addon can be read in the folder and has the
// built-in bytes.
bool identical(const fs::path& folder) {
  for (const auto& file : FILES) {
    auto bytes = state_file::read_file(folder / file.name);
    // As in status, an outer failure is a read error and an empty inner value a missing file;
    // either one, or any differing byte, makes the folder not identical.
    if (!bytes || !*bytes || **bytes != file.bytes.view()) return false;
  }
  return true;
}

bool is_partial(const fs::path& name) { return name.native().ends_with(PARTIAL); }

// Whether the folder holds anything but what an interrupted install left
// under a temporary name. A folder that can't be listed holds nothing.
bool holds_anything(const fs::path& folder) {
  std::error_code ec;
  // A listing error ends the loop, which then reports nothing found.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_partial(it->path().filename())) return true;
  }
  return false;
}

// Removes what an interrupted install left under a temporary name; what
// can't be removed is written over, or its write fails, later.
void clear_partials(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // symlink_status keeps a link from being followed, so only entries that aren't directories are
    // unlinked; a failed unlink is ignored.
    if (is_partial(it->path().filename()) && it->symlink_status(tec).type() != fs::file_type::directory) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace

std::optional<std::string> toc_field(std::string_view toc, std::string_view key) {
  // Leading whitespace is skipped and the key is what precedes the first colon: "  ## version :
  // 1.2.1" matches key "Version" and gives "1.2.1".
  for (std::string_view line : text::lines(toc)) {
    line = text::trim_white_start(line);
    if (!line.starts_with("##")) continue;
    line.remove_prefix(2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_iequal(text::trim_white(line.substr(0, colon)), key)) {
      return std::string(text::trim_white(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::string bundled_version() { return toc_field(TOC, "Version").value_or(""); }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  auto y = version_numbers(b);
  if (!x || !y) return std::nullopt;
  // Padding makes "1.2" equal "1.2.0", and parts compare as numbers, so "1.10" is greater than
  // "1.9".
  const std::size_t n = std::max(x->size(), y->size());
  x->resize(n, 0);
  y->resize(n, 0);
  return *x <=> *y;
}

std::optional<fs::path> addons_folder(const fs::path& logs) {
  auto parts = paths::components(logs);
  // Only the parent of the last component is checked: "/g/_retail_/Logs" gives
  // "/g/_retail_/Interface/AddOns", while a parent that is the root is refused.
  if (parts.size() < 2 || parts[parts.size() - 2] == "/") return std::nullopt;
  if (!text::ascii_iequal(text::lossy_utf8(parts[parts.size() - 2]), "_retail_")) return std::nullopt;
  fs::path retail;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) retail /= parts[i];
  return retail / "Interface" / "AddOns";
}

std::string Status::display() const {
  struct Visitor {
    std::string operator()(const NotInstalled&) const { return "not installed"; }
    std::string operator()(const NeedsUpdate& s) const {
      if (s.version.empty()) return "installed, needs updating";
      return fmt::format("version {}, needs updating", s.version);
    }
    // Current carries no version, so the built-in one is shown.
    std::string operator()(const Current&) const { return fmt::format("version {} (current)", bundled_version()); }
    std::string operator()(const Newer& s) const { return fmt::format("version {} (newer than this one)", s.version); }
    std::string operator()(const Foreign&) const { return "another addon named Morvish is there"; }
  };
  return std::visit(Visitor{}, kind());
}

Status status(const fs::path& addons) {
  const fs::path folder = addons / kFolder;
  std::error_code ec;
  // Each step below decides on the first thing it finds: no folder, an unreadable toc, a missing
  // toc, a missing marker field, then the version.
  if (!fs::is_directory(folder, ec)) return {Status::NotInstalled{}};

  auto toc = state_file::read_file(folder / "Morvish.toc");
  // A toc that exists but can't be read counts as someone else's.
  if (!toc) return {Status::Foreign{}};
  if (!*toc) {
    // What an interrupted first install left doesn't make it someone else's.
    if (!holds_anything(folder)) return {Status::NotInstalled{}};
    // The program's addon that lost its table of contents, or someone else's.
    std::error_code fec;
    if (fs::is_regular_file(folder / "Morvish.lua", fec)) return {Status::NeedsUpdate{""}};
    return {Status::Foreign{}};
  }
  const std::string text = text::lossy_utf8(**toc);
  // Without an X-Morvish-Addon field, whatever its value, the addon is not the program's.
  if (!toc_field(text, "X-Morvish-Addon")) return {Status::Foreign{}};
  const std::string version = toc_field(text, "Version").value_or("");

  const auto order = compare_versions(version, bundled_version());
  // When either version doesn't parse, an installed copy with a non-empty version is left alone as
  // Newer.
  if (!order) {
    if (version.empty()) return {Status::NeedsUpdate{""}};
    return {Status::Newer{version}};
  }
  if (*order == std::strong_ordering::equal) {
    // Same version, but any file changed, missing or unreadable still needs updating.
    if (identical(folder)) return {Status::Current{}};
    return {Status::NeedsUpdate{version}};
  }
  if (*order == std::strong_ordering::greater) return {Status::Newer{version}};
  return {Status::NeedsUpdate{version}};
}

// Stricter than status: anything it can't read or prove, including an empty version, answers no.
bool may_update_unasked(const fs::path& addons) {
  const fs::path folder = addons / kFolder;
  auto toc = state_file::read_file(folder / "Morvish.toc");
  if (!toc || !*toc) return false;
  const std::string text = text::lossy_utf8(**toc);
  if (!toc_field(text, "X-Morvish-Addon")) return false;
  const auto version = toc_field(text, "Version");
  if (!version || version->empty()) return false;

  const auto order = compare_versions(*version, bundled_version());
  if (!order || *order == std::strong_ordering::greater) return false;
  // An older version is replaced without asking.
  if (*order == std::strong_ordering::less) return true;

  // The same version: only files gone missing, none changed by hand.
  bool missing = false;
  for (const auto& file : FILES) {
    auto bytes = state_file::read_file(folder / file.name);
    // A file that can't be read blocks the update even when others are missing.
    if (!bytes) return false;
    if (!*bytes) {
      missing = true;
    } else if (**bytes != file.bytes.view()) {
      return false;
    }
  }
  // When every file matches there is nothing to replace, so the answer is no.
  return missing;
}

std::string InstallError::display() const {
  struct Visitor {
    std::string operator()(const NotRetail& e) const {
      return fmt::format("{} isn't in the game's _retail_ folder", text::path_text(e.addons));
    }
    std::string operator()(const Foreign& e) const {
      return fmt::format("{} holds another addon named Morvish: it's left as it is", text::path_text(e.folder));
    }
    std::string operator()(const Newer& e) const {
      return fmt::format("{} holds a newer version ({}): it's left as it is", text::path_text(e.folder), e.version);
    }
    std::string operator()(const Write& e) const {
      return fmt::format("writing {}: {}", text::path_text(e.path), errors::system_text(e.error));
    }
  };
  return std::visit(Visitor{}, kind());
}

std::expected<void, InstallError> install(const fs::path& addons) {
  auto parts = paths::components(addons);
  fs::path retail;
  // The addons path must end in _retail_ plus two more components, and _retail_ must be a
  // directory: "/g/_retail_/Interface/AddOns" needs "/g/_retail_". The names of the last two
  // components aren't checked.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) retail /= parts[i];
  std::error_code ec;
  if (parts.size() < 3 || !text::ascii_iequal(text::lossy_utf8(parts[parts.size() - 3]), "_retail_") ||
      !fs::is_directory(retail, ec)) {
    return std::unexpected(InstallError{InstallError::NotRetail{addons}});
  }
  const fs::path folder = addons / kFolder;
  // status is read again here, so install refuses a foreign or newer folder even when the caller
  // didn't check.
  const Status now = addon::status(addons);
  if (now.is<Status::Foreign>()) {
    return std::unexpected(InstallError{InstallError::Foreign{folder}});
  }
  if (const auto* newer = now.get_if<Status::Newer>()) {
    return std::unexpected(InstallError{InstallError::Newer{folder, newer->version}});
  }

  // create_directories answers false with no error when the folder already exists; only an error
  // fails.
  if (!fs::create_directories(folder, ec) && ec) {
    return std::unexpected(InstallError{InstallError::Write{folder, ec}});
  }
  clear_partials(folder);
  for (const auto& file : FILES) {
    // Written under its temporary name, flushed and moved over its own name,
    // so the game never finds a half-written file under a name it loads.
    const fs::path target = folder / file.name;
    fs::path temporary = target;
    temporary += PARTIAL;
    // A failed write stops at that file: files earlier in FILES stay replaced, and the toc,
    // written last, is left as it was.
    if (auto written = state_file::write_atomic(target, file.bytes.view(), 0666, temporary); !written) {
      return std::unexpected(InstallError{InstallError::Write{target, written.error()}});
    }
  }
  return {};
}

}  // namespace agent::addon
