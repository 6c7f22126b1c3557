// Committed files that must equal what the code writes (views the page's tests
// load, golden outputs). Run the tests with MORVISH_UPDATE_FIXTURES=1 to write
// them afresh instead of comparing; then review and commit the change.
#pragma once

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

// Whether the file holds exactly `written`. On a mismatch the message shows
// where the two first differ, line by line, with JSON laid out one member per
// line so that a one-line file still gives a readable difference.
::testing::AssertionResult matches_fixture(const std::filesystem::path& file, std::string_view written);

}  // namespace testing_support
