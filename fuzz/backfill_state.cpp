// backfill.json, shared with the command-line program: any bytes load as the
// progress of an upload or as none, and progress that loads saves and loads
// again as the same.
#include "backfill/state.h"
#include "past_logs/job.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::backfill;
  const auto file = fuzz_support::scratch() / "backfill.json";
  fuzz_support::put_file(file, fuzz_support::bytes(data, size));

  const auto loaded = State::load(file);
  if (!loaded) return 0;
  (void)loaded->left();
  (void)agent::past_logs::Stopped::of(*loaded, loaded->server, loaded->user.value_or(""));

  // What was read is text, so it can always be written back.
  auto saved = loaded->save(file);
  FUZZ_CHECK(saved.has_value());
  FUZZ_CHECK(State::load(file) == loaded);
  return 0;
}
