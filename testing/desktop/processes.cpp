/*
 * Starts the helper programs of desktop tests with posix_spawnp and stops them again. spawn builds
 * the argument and environment arrays and can put the child in a new process group with its output
 * in a file; end sends SIGTERM, waits up to 10 s, then sends SIGKILL.
 */
#include "testing/desktop/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "testing/wait.h"

extern char** environ;

namespace testing_support::x {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& added,
            const std::optional<Apart>& apart) {
  // The added entries come first, then the test's own environment.
  std::vector<std::string> env(added);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (apart) {
    // Process group 0 makes the child lead a new group whose id is its pid, which end reaches as
    // -pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_addopen(&actions, 1, apart->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error goes to the same file as standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : 0;
}

void end(pid_t pid, const char* name, bool group) {
  using namespace std::chrono_literals;
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  // With WNOHANG, waitpid gives 0 while the child runs, so any other result, an error included,
  // ends the wait.
  if (!wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 10s)) {
    std::fprintf(stderr, "%s didn't end within 10 s of being asked to: killed\n", name);
    ::kill(target, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The leader has been reaped by now; this kills anything it started that is still in the group.
  if (group) ::kill(target, SIGKILL);
}

}  // namespace testing_support::x
