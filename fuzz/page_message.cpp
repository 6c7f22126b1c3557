// The messages the Settings page posts (JSON of at most 256 bytes), and the
// test of the page's own address, on any bytes.
#include "json_io.h"
#include "support.h"
#include "window/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::bytes(data, size);
  auto message = tray::window::read_message(text);
  if (!message) {
    (void)message.error().display();
  } else {
    // A message that reads is a JSON object naming its kind, with nothing
    // but whitespace around it.
    auto parsed = agent::json_io::parse(text);
    FUZZ_CHECK(parsed.has_value() && parsed->value.is_object() && parsed->value.contains("kind"));
    FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos);
  }
  (void)tray::window::allowed_url(text);
  return 0;
}
