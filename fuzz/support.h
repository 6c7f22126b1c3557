// What the fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz_support {

// The input as text.
inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own for the readers of files, removed at exit.
// It lies on /dev/shm when there is one, so that the atomic write's flushes
// cost nothing.
const std::filesystem::path& scratch();

// Writes the bytes as the whole file at the path.
void put_file(const std::filesystem::path& path, std::string_view bytes);

// Whether every number in the value is finite: a number too large for a
// double reads as infinity, which JSON can't write back.
bool all_finite(const nlohmann::ordered_json& value);

// A finding of a target's own check: stops the run like a sanitizer would.
[[noreturn]] void fail(std::string_view what, const char* file, int line);

}  // namespace fuzz_support

// Checks a property of what was read; a failure is a finding.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzz_support::fail(#condition, __FILE__, __LINE__))
