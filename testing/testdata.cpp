#include "testing/testdata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <vector>

namespace testing_support {

std::filesystem::path testdata_folder() {
  if (const char* env = std::getenv("MORVISH_TESTDATA"); env && *env) return env;
  return MORVISH_TESTDATA;
}

std::filesystem::path testdata(std::string_view relative) { return testdata_folder() / relative; }

std::optional<std::string> testdata_missing() {
  // The list's lines, as the build read them from testdata_files.txt.
  std::vector<std::string_view> missing;
  for (std::string_view rest = MORVISH_TESTDATA_FILES; !rest.empty();) {
    const auto bar = rest.find('|');
    const auto file = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    std::error_code ec;
    const auto path = testdata(file);
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) {
      missing.push_back(file);
    }
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format(
      "the real game logs aren't all in {}: {} missing or empty (set MORVISH_TESTDATA to the folder that holds "
      "combat-logs/)",
      testdata_folder().lexically_normal().string(), fmt::join(missing, ", "));
}

}  // namespace testing_support
