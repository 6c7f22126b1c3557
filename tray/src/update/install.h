// Putting a verified package in the place of the running application
// bundle: it is unpacked into a hidden staging folder beside the bundle,
// checked to be one application bundle of the expected identity that passes
// the code-signature test, and swapped in by two renames, the old bundle put
// back when the second fails. Also the running copy's designated code
// requirement, and the removal of what an interrupted update left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "clock.h"
#include "errors.h"

namespace tray::update::install {

namespace error_kinds {
// This bundle can't be updated where it is; the text says why.
struct Here {
  std::string text;
  bool operator==(const Here&) const = default;
};
// What the package holds isn't the app; the text says how.
struct NotTheApp {
  std::string text;
  bool operator==(const NotTheApp&) const = default;
};
struct Io {
  std::string context;
  std::error_code error;
  bool operator==(const Io&) const = default;
};
}  // namespace error_kinds

// Why an installation didn't happen.
class InstallError : public agent::errors::OneOf<error_kinds::Here, error_kinds::NotTheApp, error_kinds::Io> {
 public:
  using Here = error_kinds::Here;
  using NotTheApp = error_kinds::NotTheApp;
  using Io = error_kinds::Io;
  using OneOf::OneOf;

  std::string display() const;
};

// A new bundle's code-signature test: nothing, or why it failed.
using SignatureTest = std::function<std::expected<void, std::string>(const std::filesystem::path& bundle)>;
// Moves a file or folder; the file system's rename in the application.
using Rename = std::function<std::expected<void, std::error_code>(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to)>;

// rename(2).
[[nodiscard]] std::expected<void, std::error_code> rename_path(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// Replaces the bundle with the package's, whose Info.plist must carry the
// expected identifier and version. Every failure before the swap leaves the
// bundle untouched; the staging folder is removed in every outcome.
[[nodiscard]] std::expected<void, InstallError> replace_bundle(const std::filesystem::path& bundle,
                                                               std::string_view package, std::string_view identifier,
                                                               std::string_view version, const SignatureTest& test,
                                                               const Rename& rename,
                                                               const agent::clock::Clock& clock = agent::clock::real());

// A new empty folder in `folder` named prefix + random(clock) + the attempt
// (0 to 7); a name that exists goes on to the next attempt.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> new_dir(
    const std::filesystem::path& folder, std::string_view prefix,
    const agent::clock::Clock& clock = agent::clock::real());

// The nanoseconds since 1970 (0 before it), then the process id, both in
// lowercase hexadecimal.
std::string random(const agent::clock::Clock& clock = agent::clock::real());

// The string value of the first <key>key</key> of an Info.plist in XML
// form, trimmed; entities are not decoded. None when it isn't there.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key);

// "--verify", "--strict", "--deep", then "-R" and "=" + the requirement
// when there is one, then the bundle.
std::vector<std::string> codesign_verify_args(const std::filesystem::path& bundle,
                                              const std::optional<std::string>& requirement);

// The requirement after "designated => " in the code-signing tool's text (a
// line commented out with "#" counts), trimmed; none without one.
std::optional<std::string> designated_requirement(std::string_view text);

// Whether a requirement names a Developer ID team.
bool names_a_team(std::string_view requirement);

// Whether a folder name is a staging folder or a replaced bundle of the
// bundle named `bundle_name` (".Morvish.app.update-3fa9", ".Morvish.app.old-00FF").
bool is_bundle_leftover(std::string_view name, std::string_view bundle_name);

// Removes each folder in `folder` (not a link) whose name the test accepts;
// the paths removed. Failures are passed over.
std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& folder,
                                                    const std::function<bool(std::string_view)>& is_leftover);

}  // namespace tray::update::install
