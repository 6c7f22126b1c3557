// A temporary folder for one test, removed with everything in it afterwards.
// It lies under the build folder's disk (not /tmp, which may be tmpfs), so
// file identity and birth times behave as on a real disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  // In another folder, such as one outside the build folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a shell command line (tests only) and returns its standard output;
// sets *status to its exit status when given.
std::string run_shell(const std::string& command, int* status = nullptr);

// A path as one word of a shell command line, whatever it holds.
std::string shell_quoted(const std::filesystem::path& path);

// What zcat makes of a file (its gzip members decompressed in turn); throws
// when zcat fails, which fails the test that asked.
std::string zcat(const std::filesystem::path& path);

// The permission bits of what lies at the path (0600, 0700, ...); throws
// when it can't be looked at, which fails the test that asked.
unsigned mode_of(const std::filesystem::path& path);

// What desktop-file-validate says of a desktop entry: empty when it accepts
// it. A checker that can't be run is a complaint too, never a pass.
std::string desktop_file_complaints(const std::filesystem::path& path);

}  // namespace testing_support
