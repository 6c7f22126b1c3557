// Whether the real game logs the tests read are there: the tests' own check
// (testing/testdata.h) and scripts/test's under CI, which stops the run before
// anything else when they aren't.
#include "testing/testdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run_shell;
using testing_support::shell_quoted;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path source = MORVISH_SOURCE_DIR;

// The files testing/testdata_files.txt lists.
std::vector<std::string> listed() {
  std::vector<std::string> out;
  std::istringstream lines(testing_support::read_file(source / "testing" / "testdata_files.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST(Testdata, TheLogsAreThereOnlyWhenEveryListedFileHoldsSomething) {
  const auto files = listed();
  ASSERT_EQ(files.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> lay_out;
    std::vector<std::string> missing;
  };
  auto all = [&](const fs::path& folder) {
    for (const auto& file : files) {
      fs::create_directories((folder / file).parent_path());
      write_file(folder / file, "5/20/2026 21:03:11.793-7  COMBAT_LOG_VERSION,22\n");
    }
  };
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, files},
      {"an empty combat-logs folder", [](const fs::path& folder) { fs::create_directories(folder / "combat-logs"); },
       files},
      {"one of them empty",
       [&](const fs::path& folder) {
         all(folder);
         write_file(folder / files[1], "");
       },
       {files[1]}},
      {"one of them a folder",
       [&](const fs::path& folder) {
         all(folder);
         fs::remove(folder / files[2]);
         fs::create_directories(folder / files[2] / "inside");
       },
       {files[2]}},
      {"every one there", all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = dir / "testdata";
    c.lay_out(folder);
    testing_support::EnvVar env("MORVISH_TESTDATA", folder.string());

    const auto missing = testing_support::testdata_missing();
    ASSERT_EQ(missing.has_value(), !c.missing.empty()) << missing.value_or("");
    for (const auto& file : c.missing) EXPECT_NE(missing->find(file), std::string::npos) << *missing;

    // scripts/test under CI stops at once, naming them; with every one there
    // it goes on, here to refuse a step it doesn't know.
    int status = -1;
    const auto said = run_shell(fmt::format("CI=true MORVISH_TESTDATA={} {} no-such-step 2>&1", shell_quoted(folder),
                                            shell_quoted(source / "scripts" / "test")),
                                &status);
    EXPECT_EQ(status, c.missing.empty() ? 2 : 1) << said;
    for (const auto& file : c.missing) EXPECT_NE(said.find(file), std::string::npos) << said;
  }
}

}  // namespace
