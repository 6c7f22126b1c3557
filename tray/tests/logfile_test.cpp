/*
 * Tests Log, which appends one line per message to morvish-tray.log in its folder. Each line is
 * the UTC time to the second, a space, and the message with every CR and LF turned into a space.
 * Before a line that would take the file past its limit, the file is renamed to rotated(path),
 * replacing the older backup. Copies of a Log write to the same file, which is how
 * write_from_threads hands one Log to many threads. Log::discard writes nowhere, and dir() picks
 * the folder from the environment.
 */
#include "logfile.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_var.h"

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tray::logfile {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// 2024-03-05T07:08:09Z
agent::clock::System::time_point march_fifth() {
  return agent::clock::System::time_point(std::chrono::seconds(1709622489));
}

// getline drops each line feed, and empty text yields no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using testing_support::EnvVar;

TEST(LogFile, OneLinePerMessageWithItsUtcTime) {
  TempDir dir;
  testing_support::FakeClock clock;
  // The extra 999 ms is dropped: the time is cut to the second, not rounded.
  clock.set_system(march_fifth() + std::chrono::milliseconds(999));
  auto log = Log::open_with(dir / "logs", default_limit, clock);
  ASSERT_TRUE(log) << log.error().display();
  // The CR and the LF each become a space, so "two\r\nwords" is written with two spaces.
  log->line("two\r\nwords");
  Log copy = *log;
  copy.line("Morvish 0.10.0 starting (process 42)");
  // An empty message still writes a line: the time, a space and a line feed.
  copy.line("");

  EXPECT_EQ(read_file(dir / "logs" / "morvish-tray.log"),
            "2024-03-05T07:08:09Z two  words\n"
            "2024-03-05T07:08:09Z Morvish 0.10.0 starting (process 42)\n"
            "2024-03-05T07:08:09Z \n");
  EXPECT_EQ(copy.path(), dir / "logs" / "morvish-tray.log");
}

TEST(LogFile, TheTimeIsRfc3339ToTheSecond) {
  using agent::clock::System;
  EXPECT_EQ(format_line(System::time_point(), "x"), "1970-01-01T00:00:00Z x\n");
  EXPECT_EQ(format_line(System::time_point(std::chrono::seconds(951782400)), "leap"), "2000-02-29T00:00:00Z leap\n");
  EXPECT_EQ(format_line(march_fifth(), "a\rb\nc"), "2024-03-05T07:08:09Z a b c\n");
}

// A message that makes a line of exactly `bytes` bytes (time, space and line feed included).
std::string message_for_line(std::size_t bytes) { return std::string(bytes - 22, 'm'); }

TEST(LogFile, RotatesOnlyWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  testing_support::FakeClock clock;
  auto path = dir / "morvish-tray.log";
  // The file starts at 60 bytes, so the 40-byte line below brings it to exactly the limit of 100.
  write_file(path, std::string(59, 'o') + "\n");
  write_file(rotated(path), "an older backup\n");
  auto log = Log::open_with(dir.path(), 100, clock);
  ASSERT_TRUE(log);

  log->line(message_for_line(40));
  EXPECT_EQ(std::filesystem::file_size(path), 100u) << "a line that reaches the limit exactly stays";
  EXPECT_EQ(read_file(rotated(path)), "an older backup\n");

  // The "x" line is 23 bytes, and 100 + 23 > 100, so the full file becomes the backup and "x"
  // starts a new file.
  log->line("x");
  EXPECT_EQ(std::filesystem::file_size(rotated(path)), 100u) << "the backup is replaced";
  EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
  EXPECT_TRUE(read_file(path).ends_with(" x\n"));

  // A line longer than the limit goes whole into a fresh file; the next rotates again.
  log->line(message_for_line(150));
  EXPECT_EQ(std::filesystem::file_size(path), 150u);
  log->line("y");
  EXPECT_EQ(std::filesystem::file_size(rotated(path)), 150u);
  EXPECT_TRUE(read_file(path).ends_with(" y\n"));
}

TEST(LogFile, ABigFileRotatesOnTheFirstLineAndAnEmptyOneNever) {
  TempDir dir;
  auto path = dir / "morvish-tray.log";
  write_file(path, std::string(2 * 1024 * 1024, 'o'));
  auto log = Log::open_with(dir.path(), default_limit);
  ASSERT_TRUE(log);
  // The size already on disk counts toward the limit, so the first line rotates the 2 MiB file
  // away.
  log->line("first");
  EXPECT_EQ(std::filesystem::file_size(rotated(path)), 2u * 1024 * 1024);
  EXPECT_TRUE(read_file(path).ends_with(" first\n"));

  TempDir other;
  auto small = Log::open_with(other.path(), 10);
  ASSERT_TRUE(small);
  // An empty file is never rotated, even when the line alone is over the limit of 10.
  small->line("longer than the limit");
  EXPECT_FALSE(std::filesystem::exists(rotated(other / "morvish-tray.log")));
}

TEST(LogFile, AFailedReopenDiscardsFromThenOn) {
  TempDir dir;
  auto folder = dir / "logs";
  auto log = Log::open_with(folder, 60);
  ASSERT_TRUE(log);
  log->line(message_for_line(40));
  std::filesystem::remove_all(folder);
  // Limit 60: 40 + 40 > 60 rotates, but the folder is gone, so both the rename and the reopen
  // fail.
  log->line(message_for_line(40));  // rotates: the rename and the reopen fail
  std::filesystem::create_directories(folder);
  // Once a reopen has failed, later lines are dropped even after the folder exists again, while
  // path() still names the file.
  log->line("after");
  log->line(message_for_line(40));
  EXPECT_FALSE(std::filesystem::exists(folder / "morvish-tray.log"));
  EXPECT_EQ(log->path(), folder / "morvish-tray.log");
}

TEST(LogFile, OpeningReportsTheFailedStep) {
  TempDir dir;
  write_file(dir / "in-the-way", "a file, not a folder");
  auto log = Log::open_with(dir / "in-the-way" / "logs", default_limit);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().path, dir / "in-the-way" / "logs");
  EXPECT_NE(log.error().display().find("in-the-way"), std::string::npos);

  std::filesystem::create_directories(dir / "logs" / "morvish-tray.log");
  auto folder_as_file = Log::open_with(dir / "logs", default_limit);
  ASSERT_FALSE(folder_as_file);
  EXPECT_EQ(folder_as_file.error().path, dir / "logs" / "morvish-tray.log");
}

TEST(LogFile, ADiscardingLogWritesNothing) {
  auto log = Log::discard();
  log.line("nowhere");
  // A discarding Log reports only the bare file name as its path.
  EXPECT_EQ(log.path(), std::filesystem::path("morvish-tray.log"));
}

TEST(LogFile, TheFolderFollowsTheConfigFolderElseTheApplicationDataFolder) {
  {
    EnvVar config("MORVISH_CONFIG_DIR", "/tmp/x");
    // A set MORVISH_CONFIG_DIR wins, with agent/logs appended to it.
    EXPECT_EQ(dir(), std::filesystem::path("/tmp/x/agent/logs"));
  }
  {
    EnvVar config("MORVISH_CONFIG_DIR", " ");
    EXPECT_EQ(dir(), std::filesystem::path(" /agent/logs")) << "white space counts as a value";
  }
  // An empty MORVISH_CONFIG_DIR counts as unset. XDG_DATA_HOME is used next, and then HOME's
  // .local/share.
  EnvVar config("MORVISH_CONFIG_DIR", "");
  EnvVar home("HOME", "/home/player");
  {
    EnvVar data_home("XDG_DATA_HOME", "/data/player");
    EXPECT_EQ(dir(), std::filesystem::path("/data/player/morvish/agent/logs"));
  }
  EnvVar data_home("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(dir(), std::filesystem::path("/home/player/.local/share/morvish/agent/logs"));
}

// Each thread writes numbered lines long enough that a torn write would show.
void write_from_threads(const Log& log, int threads, int each) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([log, t, each] {
      for (int i = 0; i < each; ++i)
        log.line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, char('a' + t)));
    });
  for (auto& w : writers) w.join();
}

void expect_whole_lines(const std::string& text, std::vector<int>* next_per_thread) {
  // The backreference \3{199} after the captured letter requires 200 copies of a single letter. A
  // line that was cut short or mixed with another thread's line fails to match.
  static const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ thread (\d+) line (\d+) ([a-z])\3{199})");
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    if (next_per_thread) {
      int t = std::stoi(m[1]);
      // Each thread's numbers must appear in order with no gap, so a lost or reordered line fails
      // the check.
      EXPECT_EQ(std::stoi(m[2]), (*next_per_thread)[t]++) << "thread " << t;
    }
  }
}

TEST(LogFile, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir dir;
  auto log = Log::open_with(dir.path(), default_limit);
  ASSERT_TRUE(log);
  write_from_threads(*log, 8, 200);
  std::vector<int> next(8, 0);
  expect_whole_lines(read_file(dir / "morvish-tray.log"), &next);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(next[t], 200);
}

TEST(LogFile, ConcurrentWritersAcrossRotationsKeepLinesWhole) {
  TempDir dir;
  // Each line is about 240 bytes, so 8 × 200 lines (over 300 KB) force many rotations against a 16
  // KiB limit.
  auto log = Log::open_with(dir.path(), 16 * 1024);
  ASSERT_TRUE(log);
  write_from_threads(*log, 8, 200);
  auto path = dir / "morvish-tray.log";
  // Even with threads racing, rotation keeps both files within the limit and holds only whole
  // lines.
  EXPECT_LE(std::filesystem::file_size(path), 16u * 1024);
  EXPECT_LE(std::filesystem::file_size(rotated(path)), 16u * 1024);
  expect_whole_lines(read_file(path), nullptr);
  expect_whole_lines(read_file(rotated(path)), nullptr);
}

}  // namespace
}  // namespace tray::logfile
