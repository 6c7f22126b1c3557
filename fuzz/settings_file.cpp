// settings.json, shared with the command-line program: any bytes load as
// settings or give an error, and settings that load save and load again as
// the same settings.
#include "settings.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::settings;
  const auto& folder = fuzz_support::scratch();
  fuzz_support::put_file(folder / file_name, fuzz_support::bytes(data, size));

  auto loaded = load_from(folder);
  if (!loaded) {
    (void)loaded.error().display();
    return 0;
  }
  // Unknown keys are kept as read; a number too large for a double can't be
  // written back as one.
  for (const auto& [key, value] : loaded->other) {
    if (!fuzz_support::all_finite(value)) return 0;
  }
  auto saved = save_to(folder, *loaded);
  if (!saved) {
    (void)saved.error().display();
    return 0;
  }
  auto again = load_from(folder);
  FUZZ_CHECK(again.has_value() && *again == *loaded);
  return 0;
}
