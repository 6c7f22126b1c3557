// The real game logs the tests read (testing/testdata_files.txt lists them).
// They live outside the repository, so a clone may not have them: a test that
// needs them starts with MORVISH_NEEDS_TESTDATA("what it reads them for"),
// which skips it, saying where they were looked for and what it would have
// checked, when they aren't all there (CTest then lists it as skipped).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The folder holding combat-logs/: MORVISH_TESTDATA when set, else the one
// the build was configured with (../shared/testdata beside the project).
std::filesystem::path testdata_folder();

// Path of a file in the test data (combat-logs/...).
std::filesystem::path testdata(std::string_view relative);

// Why the real logs can't be read here: those of the list that aren't a
// regular file with something in it, where they were looked for and how to
// point to them; nothing when every one is there.
std::optional<std::string> testdata_missing();

}  // namespace testing_support

// Skips the running test when the real game logs aren't all there. The first
// statement of a test's body; its argument says what the test reads them for,
// which the project's own logs (combat_log_writer.h) can't give, on a line of
// its own after the reason that is the same for every such test.
#define MORVISH_NEEDS_TESTDATA(what)                                                                            \
  if (const auto morvish_testdata_missing = ::testing_support::testdata_missing(); !morvish_testdata_missing) { \
  } else GTEST_SKIP() << *morvish_testdata_missing << "\nit reads them for " << (what)
