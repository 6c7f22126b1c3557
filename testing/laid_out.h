// Combat logs laid out on disk for tests: files with the game's first line
// and a chosen modification time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// A log's text as the game starts it (time stamp, two spaces, the version
// event), followed by the given lines.
std::string combat_log(std::string_view rest = "");

// Writes the file, making its folders, and dates its modification that long
// before now (a negative age lies in the future).
void lay_out(const std::filesystem::path& path, std::string_view bytes,
             std::chrono::seconds age = std::chrono::hours(24));

// A log as the game wrote it on Windows and another program compressed it:
// the text with CRLF line ends, compressed by `gzip -9`, which keeps the
// file's name in the gzip header, into `gz` (a .txt.gz path), dated as
// lay_out dates. Gives the text the file holds; throws when gzip fails, which
// fails the test that asked.
std::string lay_out_gzipped(const std::filesystem::path& gz, std::string_view text,
                            std::chrono::seconds age = std::chrono::hours(24));

// A large log for benchmarks: the real game logs written over and over until
// the file holds at least `at_least` bytes, or where they aren't found, a log
// of the project's own writer (combat_log_writer.h) of that size, saying so on
// standard output; never whole in memory. Gives the file's size, or 0 when it
// couldn't be written.
std::uint64_t lay_out_repeated_samples(const std::filesystem::path& path, std::uint64_t at_least);

// Sets a file's modification time to a system time.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace testing_support
