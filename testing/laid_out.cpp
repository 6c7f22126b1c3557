/*
 * Builds log files on disk for tests and benchmarks: a log's opening line, plain files dated into
 * the past, gzip archives of CRLF text made by the gzip tool through the shell, and large logs
 * repeated from test data. Each writer makes the parent folders first and sets the modification
 * time last, after the content is in place.
 */
#include "testing/laid_out.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "testing/combat_log_writer.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace testing_support {

std::string combat_log(std::string_view rest) {
  std::string text = "5/20/2026 21:03:11.793-7  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5\n";
  // rest is appended as it is; no line break is added after it.
  text += rest;
  return text;
}

void lay_out(const std::filesystem::path& path, std::string_view bytes, std::chrono::seconds age) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
  set_modified(path, std::chrono::system_clock::now() - age);
}

std::string lay_out_gzipped(const std::filesystem::path& gz, std::string_view text, std::chrono::seconds age) {
  std::string crlf;
  // One extra byte is reserved per 64 characters for the inserted carriage returns; text with more
  // line breaks makes the string grow past it.
  crlf.reserve(text.size() + text.size() / 64);
  for (const char c : text) {
    // Every LF gets a CR before it, even one that already follows a CR, which then ends as CR CR
    // LF.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The plain file under the name the header keeps, in a folder of its own.
  TempDir scratch;
  // stem drops only the last extension, so logs/x.txt.gz gives x.txt, the name gzip stores.
  const auto plain = scratch / gz.stem().string();
  write_file(plain, crlf);
  std::filesystem::create_directories(gz.parent_path());
  // status stays -1 unless run_shell sets it, so a shell that never reports counts as a failure.
  int status = -1;
  run_shell(fmt::format("gzip -9 -c {} > {}", shell_quoted(plain), shell_quoted(gz)), &status);
  if (status != 0) throw std::runtime_error("gzip couldn't compress " + plain.string());
  // Dated after compression, since writing the archive sets its time to now.
  set_modified(gz, std::chrono::system_clock::now() - age);
  return crlf;
}

std::uint64_t lay_out_repeated_samples(const std::filesystem::path& path, std::uint64_t at_least) {
  if (const auto missing = testdata_missing()) {
    fmt::print("{}; the log is the project's own writer's instead\n", *missing);
    return write_combat_log(path, 1, at_least);
  }
  const std::string a = read_file(testdata("combat-logs/WoWCombatLog-encounters.txt"));
  const std::string b = read_file(testdata("combat-logs/WoWCombatLog.txt"));
  std::uint64_t size = 0;
  std::ofstream out(path, std::ios::binary);
  // Whole pairs of files are written, so the size overshoots at_least by up to one pair; with
  // at_least 0 the file is created empty.
  while (size < at_least) {
    out.write(a.data(), static_cast<std::streamsize>(a.size()));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    size += a.size() + b.size();
  }
  // size counts the bytes handed to the stream; a stream in a failed state at flush gives 0.
  return out.flush() ? size : 0;
}

void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace testing_support
