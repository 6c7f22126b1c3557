// The programs a desktop test starts beside itself (a window manager, a
// panel), each ended with the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::x {

// How a program is started apart: in a process group of its own (with what
// it starts in turn), its output in a file.
struct Apart {
  std::filesystem::path output;
};

// A program started with this environment added to the test's, apart when
// asked; 0 when it can't be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& added,
            const std::optional<Apart>& apart = std::nullopt);

// Asks a program (or the process group it leads) to end, and kills it if it
// hasn't a while later: a test never waits on a stuck program for good.
// What is left of the group goes with it.
void end(pid_t pid, const char* name, bool group = false);

}  // namespace testing_support::x
