// A game's Logs folder for the archiving tests: logs of chosen ages, the
// names file saying which of them the processor holds whole, and the real
// gzip to check what was archived.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/one_log.h"
#include "follow.h"
#include "platform.h"
#include "testing/temp_dir.h"
#include "upload/names.h"

namespace archive_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a file's modification time (not following a link).
inline void set_modified(const fs::path& path, agent::clock::System::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (ns < 0) times[1] = {0, 0};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What the real gzip decodes from the file; status 0 when it could.
inline std::string gunzip(const fs::path& path, int* status = nullptr) {
  return testing_support::run_shell("gzip -dc " + quoted(path) + " 2>/dev/null", status);
}
inline bool gzip_tests_whole(const fs::path& path) {
  int status = -1;
  testing_support::run_shell("gzip -t " + quoted(path) + " 2>/dev/null", &status);
  return status == 0;
}

struct LogsLayout {
  testing_support::TempDir dir;
  fs::path logs = dir / "Logs";
  fs::path folder = logs / "Morvish archive";
  fs::path names = dir / "uploads.json";
  agent::clock::System::time_point now = agent::clock::real().system();
  agent::upload::NamesFile names_file;
  std::optional<std::int64_t> last_born;

  LogsLayout() {
    fs::create_directories(logs);
    agent::platform::override_file_identity(dir.path(), true);
  }
  ~LogsLayout() { agent::platform::override_file_identity(dir.path(), std::nullopt); }
  LogsLayout(const LogsLayout&) = delete;
  LogsLayout& operator=(const LogsLayout&) = delete;

  // Writes a log modified `age` before now. The names file says the
  // processor holds `stored` bytes of it: all of them unless told otherwise,
  // none when `uploaded` is false.
  fs::path add_log(std::string_view name, std::string_view bytes, std::chrono::seconds age, bool uploaded = true,
                   std::optional<std::uint64_t> stored = std::nullopt) {
    const auto path = logs / name;
    write_born_last(path, bytes);
    set_modified(path, now - age);
    if (uploaded) note_stored(path, stored.value_or(bytes.size()));
    return path;
  }
  // Each log is born after the one made before it, as the game makes them:
  // the file system's clock may need a moment to move on.
  void write_born_last(const fs::path& path, std::string_view bytes) {
    for (int tries = 0;; ++tries) {
      testing_support::write_file(path, bytes);
      auto born = agent::platform::identity(path);
      ASSERT_TRUE(born && born->birth_ns) << path;
      if (!last_born || *born->birth_ns > *last_born) {
        last_born = born->birth_ns;
        return;
      }
      ASSERT_LT(tries, 1000) << "the file system's clock doesn't move";
      fs::remove(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void note_stored(const fs::path& log, std::uint64_t stored) {
    auto key = agent::follow::file_key(log);
    ASSERT_TRUE(key) << log;
    names_file.uploads.push_back({"session-1", agent::upload::key_text(*key), log.filename().string(), stored});
    auto text = agent::upload::names_text(names_file);
    ASSERT_TRUE(text);
    testing_support::write_file(names, *text);
  }
  // The log as a pass lists it now.
  agent::archive::Candidate candidate(const fs::path& log) const {
    auto status = agent::platform::identity(log);
    EXPECT_TRUE(status) << log;
    agent::archive::Candidate c;
    c.path = log;
    c.modified = status->modified();
    c.size = status->size;
    c.key = agent::follow::file_key(log).value_or(0);
    return c;
  }
  fs::path archive_of(const fs::path& log) const { return folder / (log.filename().string() + ".gz"); }
  // The names in the archive folder, sorted.
  std::vector<std::string> archive_folder_names() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace archive_tests
