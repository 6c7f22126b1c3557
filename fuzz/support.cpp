/*
 * Gives every fuzz target one scratch folder per process, a whole-file writer, a test that a JSON
 * value's numbers are all finite, and the report-and-abort path that FUZZ_CHECK takes.
 */
#include "support.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "testing/temp_dir.h"

namespace fuzz_support {

const std::filesystem::path& scratch() {
  static const std::unique_ptr<testing_support::TempDir> folder = [] {
    std::error_code ec;
    // The variable is set only when it was unset and /dev/shm exists; the error code keeps the
    // directory test from throwing.
    if (!std::getenv("MORVISH_TEST_TMP") && std::filesystem::is_directory("/dev/shm", ec)) {
      ::setenv("MORVISH_TEST_TMP", "/dev/shm/morvish-fuzz", 1);
    }
    return std::make_unique<testing_support::TempDir>();
  }();
  return folder->path();
}

void put_file(const std::filesystem::path& path, std::string_view bytes) { testing_support::write_file(path, bytes); }

bool all_finite(const nlohmann::ordered_json& value) {
  // Only floats can be infinite; arrays and objects are checked member by member.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const auto& item : value) {
    if (!all_finite(item)) return false;
  }
  return true;
}

void fail(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace fuzz_support
