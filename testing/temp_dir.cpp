/*
 * Gives each test a folder of its own, created uniquely with mkdtemp under a base folder and
 * removed with everything in it when the TempDir goes. It also holds whole-file read, write and
 * append helpers, and run_shell, which runs command lines; shell_quoted, zcat and
 * desktop_file_complaints build their commands on run_shell.
 */
#include "testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "state_file.h"

namespace testing_support {
namespace {

std::filesystem::path base_folder() {
  // A set, non-empty MORVISH_TEST_TMP wins; an empty value falls back to the working folder's
  // test-tmp.
  if (const char* env = std::getenv("MORVISH_TEST_TMP"); env && *env) return env;
  // The build tree sits on the project's disk; tests run with it as the working folder.
  return std::filesystem::current_path() / "test-tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(base_folder()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  // mkdtemp needs the parent to exist; create_directories does nothing when it already does.
  std::filesystem::create_directories(base);
  std::string pattern = (base / "t-XXXXXX").string();
  // mkdtemp rewrites the six X's in place in the string's buffer, so .../test-tmp/t-XXXXXX becomes
  // a fresh name such as .../test-tmp/t-a1B2c3.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, for instance when the folder is
  // already gone.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  // Tests read logs of any size they write.
  auto bytes = agent::state_file::read_file(path, std::size_t{1} << 32);
  // Either layer of the result being empty counts as a failure to read.
  if (!bytes || !*bytes) throw std::runtime_error("can't read " + path.string());
  return std::move(**bytes);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("can't write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void append_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("can't append to " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string run_shell(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  // A command ended by a signal, not by an exit, reports -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string shell_quoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return quoted;
}

std::string zcat(const std::filesystem::path& path) {
  int status = -1;
  auto out = run_shell("zcat " + shell_quoted(path), &status);
  if (status != 0) throw std::runtime_error("zcat " + path.string() + " failed (" + std::to_string(status) + ")");
  return out;
}

unsigned mode_of(const std::filesystem::path& path) {
  // The mask keeps only the permission bits, giving e.g. 0644 without the file-type bits.
  return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::mask);
}

std::string desktop_file_complaints(const std::filesystem::path& path) {
  int status = -1;
  // 2>&1 captures the checker's stderr complaints along with its stdout.
  auto out = run_shell("desktop-file-validate " + shell_quoted(path) + " 2>&1", &status);
  if (status == 0) return out;
  return out + "(desktop-file-validate's exit status: " + std::to_string(status) + ")";
}

}  // namespace testing_support
