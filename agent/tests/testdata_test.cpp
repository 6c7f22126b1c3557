// Whether the real game logs the tests read are there: the tests' own check
// (testing/testdata.h), which fails a test under CI where it would skip it
// elsewhere, and scripts/test's under CI, which stops the run before anything
// else when they aren't; and where configuring finds them.
#include "testing/testdata.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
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
  ASSERT_FALSE(files.empty());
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
         write_file(folder / files.front(), "");
       },
       {files.front()}},
      {"one of them a folder",
       [&](const fs::path& folder) {
         all(folder);
         fs::remove(folder / files.back());
         fs::create_directories(folder / files.back() / "inside");
       },
       {files.back()}},
      {"every one there", all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = dir / "testdata";
    c.lay_out(folder);
    const auto missing = testing_support::testdata_missing(folder);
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

// A test that needs the real logs, here in the folder given.
void needs_logs_in(const fs::path& folder) { MORVISH_NEEDS_TESTDATA_IN(folder, "being checked"); }

TEST(Testdata, ATestThatNeedsTheLogsIsSkippedWithoutThemAndFailsUnderCi) {
  TempDir dir;
  const auto there = dir / "there";
  for (const auto& file : listed()) {
    fs::create_directories((there / file).parent_path());
    write_file(there / file, "5/20/2026 21:03:11.793-7  COMBAT_LOG_VERSION,22\n");
  }
  using Result = ::testing::TestPartResult;
  struct Case {
    const char* ci;
    fs::path folder;
    std::optional<Result::Type> result;  // none: it runs
  };
  const Case cases[] = {
      {nullptr, dir / "nowhere", Result::kSkip},
      {"false", dir / "nowhere", Result::kSkip},
      {"true", dir / "nowhere", Result::kFatalFailure},
      {nullptr, there, std::nullopt},
      {"true", there, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("CI={} in {}", c.ci ? c.ci : "(unset)", c.folder.string()));
    testing_support::EnvVar ci("CI", c.ci);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needs_logs_in(c.folder);
    }
    if (!c.result) {
      EXPECT_EQ(results.size(), 0);
      continue;
    }
    ASSERT_EQ(results.size(), 1);
    const auto& said = results.GetTestPartResult(0);
    EXPECT_EQ(said.type(), *c.result) << said.message();
    const std::string message = said.message();
    EXPECT_NE(message.find("the real game logs aren't all in " + c.folder.string() + ": "), std::string::npos)
        << message;
    EXPECT_NE(message.find("\nit reads them for being checked"), std::string::npos) << message;
  }
}

// Configuring makes the folder absolute, a relative one from the repository's
// root, and the tests read it as it made it, whatever folder they run in and
// whatever the environment says by then. It goes on without the logs under CI
// too: building needs none, the tests under CI fail without them.
TEST(Testdata, TheTestsReadTheFolderConfiguringMadeAbsolute) {
  const auto configured = testing_support::testdata_folder();
  EXPECT_TRUE(configured.is_absolute()) << configured;
  {
    testing_support::EnvVar env("MORVISH_TESTDATA", "../shared/testdata");
    EXPECT_EQ(testing_support::testdata_folder(), configured);
  }

  TempDir dir;
  const std::string absolute = (dir / "none").string();
  struct Case {
    const char* env;
    fs::path folder;
  };
  const Case cases[] = {
      {nullptr, (source / ".." / "shared" / "testdata").lexically_normal()},
      {"no/such/testdata", source / "no" / "such" / "testdata"},
      {"../no-such-testdata", (source / ".." / "no-such-testdata").lexically_normal()},
      {absolute.c_str(), absolute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    int status = -1;
    const auto said = run_shell(fmt::format("cd {} && env {} CI=true cmake -P {} 2>&1", shell_quoted(dir.path()),
                                            c.env ? "MORVISH_TESTDATA=" + shell_quoted(c.env) : "-u MORVISH_TESTDATA",
                                            shell_quoted(source / "cmake" / "testdata.cmake")),
                                &status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "-- The tests read the real game logs in " + c.folder.string() + "\n");
  }
}

}  // namespace
