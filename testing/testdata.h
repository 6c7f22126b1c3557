// The real game logs the tests read (testing/testdata_files.txt lists them).
// They live outside the repository, so a clone may not have them: a test that
// needs them starts with MORVISH_NEEDS_TESTDATA("what it reads them for"),
// which skips it, saying where they were looked for and what it would have
// checked, when they aren't all there (CTest then lists it as skipped). Under
// CI (CI=true) every test runs: there such a test fails instead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The folder holding combat-logs/, as configuring made it absolute
// (cmake/testdata.cmake): the environment the tests run in can't change it,
// so that a relative MORVISH_TESTDATA means the same folder to them all,
// whatever folder each runs in.
std::filesystem::path testdata_folder();

// Path of a file in the test data (combat-logs/...).
std::filesystem::path testdata(std::string_view relative);

// Why the real logs can't be read from the folder: those of the list that
// aren't a regular file with something in it, where they were looked for and
// how to point to them; nothing when every one is there.
std::optional<std::string> testdata_missing(const std::filesystem::path& folder = testdata_folder());

// Whether a test that needs the real logs fails where they aren't all there,
// rather than being skipped: under CI (CI=true), which always has them.
bool testdata_required();

}  // namespace testing_support

// Skips the running test when the real game logs aren't all there, or fails
// it under CI. The first statement of a test's body; its argument says what
// the test reads them for, which the project's own logs (combat_log_writer.h)
// can't give, on a line of its own after the reason that is the same for
// every such test.
#define MORVISH_NEEDS_TESTDATA(what) MORVISH_NEEDS_TESTDATA_IN(::testing_support::testdata_folder(), what)

// The same for the logs in another folder (the tests of this check).
#define MORVISH_NEEDS_TESTDATA_IN(folder, what)                                                                       \
  if (const auto morvish_testdata_missing = ::testing_support::testdata_missing(folder); !morvish_testdata_missing) { \
  } else if (::testing_support::testdata_required())                                                                  \
    GTEST_FAIL() << *morvish_testdata_missing << "\nunder CI (CI=true) it fails without them\nit reads them for "     \
                 << (what);                                                                                           \
  else GTEST_SKIP() << *morvish_testdata_missing << "\nit reads them for " << (what)
