// A sign-in file, shared with the command-line program. The input's first
// line is the server address asked for, the rest the file under that
// server's name: any bytes load as a sign-in or give an error, and a sign-in
// that loads saves and loads again as the same.
#include "credentials.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::credentials;
  const auto input = fuzz_support::bytes(data, size);
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) {
    (void)file_name(input);
    (void)quoted_address(input);
    return 0;
  }
  const auto server = input.substr(0, line_end);
  (void)quoted_address(server);
  auto name = file_name(server);
  if (!name) {
    (void)name.error().display();
    return 0;
  }
  const auto& folder = fuzz_support::scratch();
  fuzz_support::put_file(folder / *name, input.substr(line_end + 1));

  auto loaded = load_from(folder, server);
  if (!loaded) {
    (void)loaded.error().display();
    return 0;
  }
  FUZZ_CHECK(loaded->has_value());
  auto saved = save_to(folder, **loaded);
  FUZZ_CHECK(saved.has_value() && *saved == folder / *name);
  auto again = load_from(folder, server);
  FUZZ_CHECK(again.has_value() && *again == *loaded);
  return 0;
}
