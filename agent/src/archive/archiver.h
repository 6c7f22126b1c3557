// The archiver the service holds while archiving is on: it runs a pass on
// its own thread ("morvish-archive") at once and then an interval after each
// pass ended, hands the service each pass's report, and words reports as log
// lines, a repeated problem only once.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/pass.h"
#include "clock.h"

namespace agent::archive {

class Archiver {
 public:
  // The first pass is due at once; passes are 300 s apart unless the owner
  // sets another interval.
  explicit Archiver(Rules rules, const clock::Clock& clock = clock::real());
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;
  // Asks a running pass to stop and waits for it at most 1 s.
  ~Archiver();

  // Collects a finished pass and gives its report, or starts a pass when one
  // is due. Never blocks.
  std::optional<Report> poll(const std::filesystem::path& logs, const std::filesystem::path& names_file,
                             const std::optional<std::filesystem::path>& current);

  // The report's log lines, in order; a keyed line only when the previous
  // call didn't give it.
  std::vector<std::string> lines(const Report& report);

  const Memory& memory() const { return memory_; }
  const Rules& rules() const { return rules_; }
  // A pass thread is held (running, or ended and not collected yet).
  bool pass_running() const { return pass_ != nullptr; }
  clock::Monotonic::time_point next_pass() const { return next_; }
  clock::Monotonic::duration interval() const { return interval_; }
  void set_interval(clock::Monotonic::duration interval) { interval_ = interval; }

 private:
  struct PassState {
    std::atomic<bool> done{false};
    std::optional<std::pair<Report, Memory>> result;  // none when the pass crashed
  };
  struct Pass {
    std::thread thread;
    std::shared_ptr<PassState> state;
  };

  const clock::Clock& clock_;
  Memory memory_;
  std::set<std::pair<std::filesystem::path, std::string>> shown_;
  std::unique_ptr<Pass> pass_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  Rules rules_;
  clock::Monotonic::duration interval_ = std::chrono::seconds(300);
  clock::Monotonic::time_point next_;
};

}  // namespace agent::archive
