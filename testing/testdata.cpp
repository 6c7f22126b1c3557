/*
 * Checks the real game logs against the list built in as MORVISH_TESTDATA_FILES, under the folder
 * fixed as MORVISH_TESTDATA at configure time. The files that are absent or empty are collected
 * into one message naming them and the folder.
 */
#include "testing/testdata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <vector>

namespace testing_support {

std::filesystem::path testdata_folder() { return MORVISH_TESTDATA; }

std::filesystem::path testdata(std::string_view relative) { return testdata_folder() / relative; }

std::optional<std::string> testdata_missing(const std::filesystem::path& folder) {
  // The list's lines, as the build read them from testdata_files.txt.
  std::vector<std::string_view> missing;
  // Splits on '|': "a|b" gives "a", then "b"; the last piece has no bar, so rest becomes empty and
  // the loop ends.
  for (std::string_view rest = MORVISH_TESTDATA_FILES; !rest.empty();) {
    const auto bar = rest.find('|');
    const auto file = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    std::error_code ec;
    const auto path = folder / file;
    // ec is tested last because either call may set it, so a file whose size can't be read counts
    // as missing too.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) {
      missing.push_back(file);
    }
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format(
      "the real game logs aren't all in {}: {} missing or empty (configure with MORVISH_TESTDATA set to the folder "
      "that holds combat-logs/)",
      folder.lexically_normal().string(), fmt::join(missing, ", "));
}

bool testdata_required() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts as CI.
  return ci && std::string_view(ci) == "true";
}

}  // namespace testing_support
