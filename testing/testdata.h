// The real game logs the tests read (combat-logs/...). They live outside the
// repository, so a clone may not have them: a test that needs them starts
// with MORVISH_NEEDS_TESTDATA(), which skips it, saying where they were
// looked for, when they aren't found (CTest then lists it as skipped).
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

// Why the real logs can't be read here, naming where they were looked for
// and how to point to them; nothing when they are there.
std::optional<std::string> testdata_missing();

}  // namespace testing_support

// Skips the running test when the real game logs aren't found. The first
// statement of a test's body: cmake/testdata.cmake lists, at configure time,
// the tests it appears in.
#define MORVISH_NEEDS_TESTDATA()                                                                                \
  if (const auto morvish_testdata_missing = ::testing_support::testdata_missing(); !morvish_testdata_missing) { \
  } else GTEST_SKIP() << *morvish_testdata_missing
