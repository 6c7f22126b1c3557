// The activity tracker's reading of log lines (zone changes, keystone runs,
// encounters) from any bytes: what it concludes doesn't depend on how the
// bytes arrive, and matches feeding it each complete line by itself.
#include <algorithm>

#include "activity.h"
#include "support.h"

namespace {

using agent::activity::Tracker;

bool same(const Tracker& a, const Tracker& b) {
  return a.line == b.line && a.overlong == b.overlong && a.ended == b.ended && a.zone == b.zone && a.run == b.run &&
         a.last_data == b.last_data && a.unclear_until == b.unclear_until && a.encounter == b.encounter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the bytes arrive in.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const auto log = fuzz_support::bytes(data + 1, size - 1);
  const auto now = agent::clock::Monotonic::time_point{} + std::chrono::hours(1);

  Tracker whole, pieces, lines;
  for (Tracker* t : {&whole, &pieces, &lines}) t->unclear_until = now + std::chrono::seconds(30);

  whole.read(log, now);
  for (std::size_t at = 0; at < log.size(); at += piece) pieces.read(log.substr(at, piece), now);
  FUZZ_CHECK(same(whole, pieces));

  // By hand: each complete line, its first line_room bytes kept.
  lines.last_data = log.empty() ? std::nullopt : std::optional(now);
  if (!log.empty()) lines.unclear_until = now + agent::activity::window;
  std::string_view rest = log;
  for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    const auto line = rest.substr(0, lf);
    lines.line_ended(line.substr(0, agent::activity::line_room), line.size() > agent::activity::line_room);
    rest.remove_prefix(lf + 1);
  }
  lines.line = std::string(rest.substr(0, agent::activity::line_room));
  lines.overlong = rest.size() > agent::activity::line_room;
  FUZZ_CHECK(same(whole, lines));

  const auto facts = whole.facts(now);
  FUZZ_CHECK(!facts.keystone || whole.run.has_value());
  (void)agent::activity::start_instance(log);
  return 0;
}
