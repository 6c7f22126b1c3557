// A program run by a test as a separate process, with the environment given
// and its standard error kept in a file; killed if the test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A home for a program run by a test: HOME and the XDG base folders in it.
// The XDG ones are given too, since some libraries (Mesa's shader cache)
// look up the user's home in the user database, not in HOME, when they
// aren't set.
std::vector<std::string> home_environment(const std::filesystem::path& home);

class Program {
 public:
  // Where the program's standard error goes: a new file in the folder, or a
  // pipe whose reading end is already closed, so that every write fails.
  enum class StandardError { File, BrokenPipe };

  // Runs the program with the arguments given after its name.
  Program(const std::string& program, const std::filesystem::path& folder, std::vector<std::string> env,
          StandardError standard_error = StandardError::File, std::vector<std::string> args = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // The exit code (128 and the signal when a signal ended it), or none when
  // it didn't end in time (a limit of 0: hasn't ended yet).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Whether it stopped (after a SIGSTOP) within the limit.
  [[nodiscard]] bool stopped(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string stderr_text() const;

 private:
  std::optional<int> exit_code() const;

  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
