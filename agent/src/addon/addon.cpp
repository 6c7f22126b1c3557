#include "addon/addon.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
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
constexpr std::size_t kWholeAddon = 3;  // Morvish.lua, CharacterData.lua, Morvish.toc

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}


std::optional<std::uint64_t> version_part(std::string_view part) {
  return text::parse_unsigned(text::trim_white(part));
}

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    auto part = version_part(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    out.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The three files of the whole addon.
constexpr std::array<std::string_view, kWholeAddon> kAddonFiles = {"Morvish.lua", "CharacterData.lua", "Morvish.toc"};

// Whether each file of the whole addon can be read in the folder, and each
// one this copy carries has the built-in bytes; a file missing or unreadable
// makes the copy one to update.
bool identical(const fs::path& folder) {
  for (std::string_view name : kAddonFiles) {
    auto bytes = state_file::read_file(folder / name);
    if (!bytes || !*bytes) return false;
    for (const auto& file : FILES) {
      if (file.name == name && **bytes != file.bytes) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> toc_field(std::string_view toc, std::string_view key) {
  std::size_t start = 0;
  while (start <= toc.size()) {
    std::size_t end = toc.find('\n', start);
    std::string_view line = toc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    line = text::trim_white_start(line);
    if (line.starts_with("##")) {
      line.remove_prefix(2);
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        if (equal_ignoring_ascii_case(text::trim_white(line.substr(0, colon)), key)) {
          return std::string(text::trim_white(line.substr(colon + 1)));
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string bundled_version() { return toc_field(TOC, "Version").value_or(""); }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  auto y = version_numbers(b);
  if (!x || !y) return std::nullopt;
  const std::size_t n = std::max(x->size(), y->size());
  x->resize(n, 0);
  y->resize(n, 0);
  return *x <=> *y;
}

std::optional<fs::path> addons_folder(const fs::path& logs) {
  auto parts = paths::components(logs);
  if (parts.size() < 2 || parts[parts.size() - 2] == "/") return std::nullopt;
  if (!equal_ignoring_ascii_case(text::lossy_utf8(parts[parts.size() - 2]), "_retail_")) return std::nullopt;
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
    std::string operator()(const Current&) const {
      return fmt::format("version {} (current)", bundled_version());
    }
    std::string operator()(const Newer& s) const {
      return fmt::format("version {} (newer than this one)", s.version);
    }
    std::string operator()(const Foreign&) const { return "another addon named Morvish is there"; }
  };
  return std::visit(Visitor{}, value);
}

Status status(const fs::path& addons) {
  const fs::path folder = addons / kFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {Status::NotInstalled{}};

  auto toc = state_file::read_file(folder / "Morvish.toc");
  if (!toc) return {Status::Foreign{}};
  if (!*toc) {
    std::error_code lec;
    fs::directory_iterator it(folder, lec);
    if (lec || it == fs::directory_iterator()) return {Status::NotInstalled{}};
    // The program's addon that lost its table of contents, or someone else's.
    std::error_code fec;
    if (fs::is_regular_file(folder / "Morvish.lua", fec)) return {Status::NeedsUpdate{""}};
    return {Status::Foreign{}};
  }
  const std::string text = text::lossy_utf8(**toc);
  if (!toc_field(text, "X-Morvish-Addon")) return {Status::Foreign{}};
  const std::string version = toc_field(text, "Version").value_or("");

  const auto order = compare_versions(version, bundled_version());
  if (!order) {
    if (version.empty()) return {Status::NeedsUpdate{""}};
    return {Status::Newer{version}};
  }
  if (*order == std::strong_ordering::equal) {
    if (identical(folder)) return {Status::Current{}};
    return {Status::NeedsUpdate{version}};
  }
  if (*order == std::strong_ordering::greater) return {Status::Newer{version}};
  return {Status::NeedsUpdate{version}};
}

bool may_update_unasked(const fs::path&) {
  // Nothing replaces an installed copy until this copy carries the whole addon.
  return false;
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
    std::string operator()(const Unavailable&) const {
      return "the logging addon isn't built into this version of Morvish yet";
    }
  };
  return std::visit(Visitor{}, why);
}

std::expected<void, InstallError> install(const fs::path& addons) {
  auto parts = paths::components(addons);
  fs::path retail;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) retail /= parts[i];
  std::error_code ec;
  if (parts.size() < 3 || !equal_ignoring_ascii_case(text::lossy_utf8(parts[parts.size() - 3]), "_retail_") ||
      !fs::is_directory(retail, ec)) {
    return std::unexpected(InstallError{InstallError::NotRetail{addons}});
  }
  const fs::path folder = addons / kFolder;
  const Status now = addon::status(addons);
  if (std::holds_alternative<Status::Foreign>(now.value)) {
    return std::unexpected(InstallError{InstallError::Foreign{folder}});
  }
  if (const auto* newer = std::get_if<Status::Newer>(&now.value)) {
    return std::unexpected(InstallError{InstallError::Newer{folder, newer->version}});
  }
  static_assert(FILES.size() < kWholeAddon, "write the files now that the whole addon is carried");
  return std::unexpected(InstallError{InstallError::Unavailable{}});
}

}  // namespace agent::addon
