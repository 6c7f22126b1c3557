// backfilled.json, shared with the command-line program: any bytes read as
// the list of logs uploaded whole or as an error text, and noting a log keeps
// the list's rules whatever was there: the log last, other users' entries
// untouched, a list that couldn't be read started afresh and said so.
#include <algorithm>

#include "backfill/state.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::backfill;
  const auto& folder = fuzz_support::scratch();
  const auto file = folder / "backfilled.json";
  const auto log = folder / "Logs" / "WoWCombatLog-a.txt";
  static const bool laid = [&] {
    std::filesystem::create_directories(log.parent_path());
    fuzz_support::put_file(log, "a log");
    return true;
  }();
  (void)laid;
  fuzz_support::put_file(file, fuzz_support::bytes(data, size));

  const auto before = backfilled(file);
  if (!before) FUZZ_CHECK(!before.error().empty());

  const auto said = note_done(file, log, log, "u1");
  FUZZ_CHECK(before.has_value() != said.has_value());
  const auto after = backfilled(file);
  FUZZ_CHECK(after.has_value() && !after->empty() && after->size() <= max_done);
  FUZZ_CHECK(after->back().path == log && after->back().user == "u1");

  const auto others = [](const std::vector<Done>& list) {
    std::vector<Done> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [](const Done& d) { return d.user != "u1"; });
    return out;
  };
  if (before) FUZZ_CHECK(others(*before) == others(*after));
  return 0;
}
