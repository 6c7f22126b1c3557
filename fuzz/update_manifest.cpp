// The update server's manifest, and the offer chosen from it, on any bytes;
// the semantic versions it names, read and written back.
#include "support.h"
#include "update/manifest.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::bytes(data, size);
  static const tray::update::Version running = *tray::update::parse_version("0.10.0");
  auto got = tray::update::offer(text, running, "macos-x86_64", "app");
  if (!got) {
    (void)got.error().display();
  } else if (*got) {
    // Only a newer release is ever offered, in the format this system installs.
    const auto& offer = **got;
    FUZZ_CHECK(offer.version.pre.empty());
    FUZZ_CHECK(tray::update::compare_release(offer.version, running) > 0);
    FUZZ_CHECK(offer.format == "app");
  }
  // A version that reads is written back as it reads.
  if (auto version = tray::update::parse_version(text)) {
    auto again = tray::update::parse_version(version->text());
    FUZZ_CHECK(again.has_value() && *again == *version);
  }
  return 0;
}
