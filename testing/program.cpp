/*
 * Starts a program with posix_spawn, with standard input and output on /dev/null and standard
 * error in a numbered file in the folder or a pipe with no reader. wait() and stopped() poll
 * waitpid every 10 ms up to a limit. Once the child is reaped, its status is kept in status_,
 * which later calls, exit_code() and the destructor rely on, so the child is never reaped twice.
 */
#include "testing/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform.h"
#include "testing/temp_dir.h"

namespace testing_support {

std::vector<std::string> home_environment(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
          "XDG_STATE_HOME=" + (home / ".local" / "state").string()};
}

Program::Program(const std::string& program, const std::filesystem::path& folder, std::vector<std::string> env,
                 StandardError standard_error, std::vector<std::string> args) {
  static std::atomic<int> made{0};
  // A counter shared by every Program in the process gives each its own file: stderr-0.txt,
  // stderr-1.txt and so on.
  err_ = folder / ("stderr-" + std::to_string(made++) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int broken[2] = {-1, -1};
  if (standard_error == StandardError::BrokenPipe) {
    EXPECT_EQ(::pipe2(broken, O_CLOEXEC), 0);
    ::close(broken[0]);
    posix_spawn_file_actions_adddup2(&actions, broken[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = program;
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Default handlers and no blocked signals, whatever the test process set
  // for itself: the program sets up its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  agent::platform::start_with_default_signals(attr);
  int spawned = posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed; the child writes through its own duplicate on descriptor 2.
  if (broken[1] >= 0) ::close(broken[1]);
  EXPECT_EQ(spawned, 0) << "can't start " << bin;
  // With pid_ at -1, signal(), wait() and the destructor do nothing.
  if (spawned != 0) pid_ = -1;
}

Program::~Program() {
  // Only a child not yet reaped is killed, and it is then reaped so it isn't left a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Program::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (status_) return exit_code();
  if (pid_ <= 0) return std::nullopt;
  // Looked at once at least: a limit of 0 asks whether it has ended.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return exit_code();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Program::stopped(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || status_) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
    // WUNTRACED reports a stop. If the child ended instead, its status is kept in status_ for
    // wait().
    if (got == pid_ && WIFSTOPPED(status)) return true;
    if (got == pid_) {
      status_ = status;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Program::stderr_text() const { return std::filesystem::exists(err_) ? read_file(err_) : std::string(); }

std::optional<int> Program::exit_code() const {
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  // For an end by signal the code is 128 plus the signal's number, so SIGKILL gives 137. It is
  // called only once status_ is set.
  return 128 + WTERMSIG(*status_);
}

}  // namespace testing_support
