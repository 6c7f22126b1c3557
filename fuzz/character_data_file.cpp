// character-data.json, which the command-line program shares: any bytes load
// as a state or give an error, and a state that loads saves and loads again
// as the same state.
#include "character_data/state.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent::character_data::State;
  const auto& folder = fuzz_support::scratch();
  fuzz_support::put_file(folder / agent::character_data::state_file_name, fuzz_support::bytes(data, size));

  auto loaded = State::load(folder);
  if (!loaded) {
    (void)loaded.error().display();
    return 0;
  }
  auto saved = loaded->save(folder);
  FUZZ_CHECK(saved.has_value());
  auto again = State::load(folder);
  FUZZ_CHECK(again.has_value() && *again == *loaded);
  return 0;
}
