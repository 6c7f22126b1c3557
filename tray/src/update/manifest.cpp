/*
 * Reads the update manifest from JSON into a Manifest, refusing repeated keys except under one
 * platform name. offer() then turns it into at most one Offer: the written version is parsed and
 * compared with the running one, and the entry for this platform is checked for its format. offer
 * reaches the bytes only through read_manifest, so every read error comes back as
 * ManifestUnreadable.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "json_io.h"
#include "text.h"

namespace tray::update {
namespace {

using agent::json_io::Json;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether a repeated member may stand: only a platform named twice, whose
// later entry counts. The same key twice in any other object, the manifest,
// an entry or a value nothing reads, is an error.
bool may_repeat(std::string_view pointer) {
  // A pointer such as "/platforms/mac" passes. "/platforms/mac/url" has a further slash and
  // "/version" lacks the prefix, so both are refused.
  constexpr std::string_view platforms = "/platforms/";
  return pointer.starts_with(platforms) && pointer.find('/', platforms.size()) == std::string_view::npos;
}

[[nodiscard]] std::expected<Entry, std::string> read_entry(const std::string& platform, const Json& json) {
  auto in = [&](const std::string& error) { return fmt::format("platforms.{}: {}", platform, error); };
  if (!json.is_object()) return std::unexpected(in("should be an object"));
  Entry entry;
  // Each of the three members must be read as a string. The first failure is returned with its
  // reader's text prefixed by "platforms.<name>: ", so a bad url is reported before a bad
  // signature.
  for (auto [key, out] : {std::pair{"url", &entry.url}, {"signature", &entry.signature}, {"format", &entry.format}}) {
    auto value = agent::json_io::get_string(json, key);
    if (!value) return std::unexpected(in(value.error()));
    *out = std::move(*value);
  }
  return entry;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
  auto parsed = agent::json_io::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // Duplicates are checked before the root's shape, so a repeated key is reported even when the
  // root isn't an object.
  for (const auto& pointer : parsed->duplicates)
    if (!may_repeat(pointer)) return std::unexpected(fmt::format("duplicate key at {}", pointer));
  const Json& root = parsed->value;
  if (!root.is_object()) return std::unexpected(std::string("the manifest should be an object"));

  Manifest manifest;
  auto version = agent::json_io::get_string(root, "version");
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);
  auto notes = agent::json_io::get_optional_string(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);
  // A missing or null "platforms" leaves the map empty, which offer() then treats as no entry for
  // any platform.
  if (auto it = root.find("platforms"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("\"platforms\" should be an object"));
    for (const auto& [platform, json] : it->items()) {
      auto entry = read_entry(platform, json);
      if (!entry) return std::unexpected(entry.error());
      manifest.platforms[platform] = std::move(*entry);
    }
  }
  return manifest;
}

std::expected<std::optional<Offer>, UpdateError> offer(std::string_view manifest_bytes, const Version& running,
                                                       std::string_view platform, std::string_view format) {
  auto manifest = read_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(UpdateError::ManifestUnreadable{manifest.error()});

  // Surrounding white space and one leading "v" are dropped before parsing: " v1.4.0 " is read as
  // "1.4.0", but "vv1.4.0" keeps one "v".
  std::string_view written = agent::text::trim_white(manifest->version);
  if (written.starts_with('v')) written.remove_prefix(1);
  auto version = parse_version(written);
  if (!version) return std::unexpected(UpdateError::BadVersion{manifest->version, version.error()});
  // A pre-release version, or one that compare_release finds no newer than the running release, is
  // no offer rather than an error.
  if (!version->pre.empty()) return std::nullopt;
  if (compare_release(*version, running) <= 0) return std::nullopt;

  // The platform name is matched exactly, while the format below ignores ASCII case, so "APP"
  // matches "app". A differing format is an error, not a missing offer.
  auto it = manifest->platforms.find(std::string(platform));
  if (it == manifest->platforms.end()) return std::nullopt;
  const Entry& entry = it->second;
  if (!same_ignoring_ascii_case(entry.format, format))
    return std::unexpected(UpdateError::WrongFormat{entry.format, std::string(format)});

  Offer o;
  o.url = entry.url;
  o.signature = std::string(agent::text::trim_white(entry.signature));
  if (manifest->notes && !agent::text::trim_white(*manifest->notes).empty()) o.notes = manifest->notes;
  o.version = std::move(*version);
  // The format is stored as the caller spelled it, not as the manifest did.
  o.format = std::string(format);
  return o;
}

}  // namespace tray::update
