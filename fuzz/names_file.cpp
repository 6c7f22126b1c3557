// The names file uploads.json, as another copy of the agent may have left it:
// any bytes read as a list (empty when unreadable), and what the uploader's
// list writes back reads as what it holds.
#include "support.h"
#include "upload/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::upload;
  const auto file = fuzz_support::scratch() / "uploads.json";
  fuzz_support::put_file(file, fuzz_support::bytes(data, size));

  const NamesFile read = read_names(file);
  (void)fully_stored(file);
  for (const auto& entry : read.uploads) (void)read_key(entry.file);
  if (auto text = names_text(read)) {
    fuzz_support::put_file(file, *text);
    FUZZ_CHECK(read_names(file) == read);
  }

  // The uploader's list starts from the file, notes a log and keeps the file.
  fuzz_support::put_file(file, fuzz_support::bytes(data, size));
  std::vector<Notice> notices;
  {
    Names names(file, agent::clock::real());
    names.note("fuzz-session", 0x0123456789abcdefULL, "WoWCombatLog.txt", notices);
    names.set_stored_of("fuzz-session", 0x0123456789abcdefULL, "WoWCombatLog.txt", 42);
    FUZZ_CHECK(names.name_of("fuzz-session", 0x0123456789abcdefULL) == "WoWCombatLog.txt");
    names.keep(notices);
    FUZZ_CHECK(read_names(file).uploads == names.entries());
  }
  (void)read_key(fuzz_support::bytes(data, size));
  return 0;
}
