#include "testing/testdata.h"

#include <cstdlib>

namespace testing_support {

std::filesystem::path testdata_folder() {
  if (const char* env = std::getenv("MORVISH_TESTDATA"); env && *env) return env;
  return MORVISH_TESTDATA;
}

std::filesystem::path testdata(std::string_view relative) { return testdata_folder() / relative; }

std::optional<std::string> testdata_missing() {
  const auto logs = testdata("combat-logs");
  std::error_code ec;
  if (std::filesystem::is_directory(logs, ec)) return std::nullopt;
  return "the real game logs aren't found: no folder " + logs.lexically_normal().string() +
         " (set MORVISH_TESTDATA to the folder that holds combat-logs/)";
}

}  // namespace testing_support
