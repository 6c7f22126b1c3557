// Older logs as other tools left them, plain or gzip (any members, damaged or
// cut): any bytes give the same text, or the same error, read in one go, in
// small pieces or after seeking; the first-line check and the readers of a
// log's name take any bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "backfill/date.h"
#include "backfill/find.h"
#include "backfill/source.h"
#include "support.h"

namespace {

using agent::backfill::ReadError;
using agent::backfill::Source;

// The rest of the log in pieces of the given size, or the error.
std::expected<std::string, ReadError> rest(Source& source, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto got = source.read_piece(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::backfill;
  if (size < 1) return 0;
  // The first byte: compressed or not, and a small piece size.
  const bool gz = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const auto input = fuzz_support::bytes(data + 1, size - 1);
  const auto file = fuzz_support::scratch() / (gz ? "WoWCombatLog.txt.gz" : "WoWCombatLog.txt");
  fuzz_support::put_file(file, input);

  auto whole = Source::open(file, gz);
  FUZZ_CHECK(whole.has_value());
  const auto text = rest(*whole, 65536);
  auto pieces = Source::open(file, gz);
  const auto again = rest(*pieces, piece);
  FUZZ_CHECK(text.has_value() == again.has_value());
  if (text) {
    FUZZ_CHECK(*text == *again);
    // From a third of the way, then back to the start, then past the end.
    const std::uint64_t third = text->size() / 3;
    FUZZ_CHECK(pieces->seek_to(third) == true);
    auto tail = rest(*pieces, piece);
    FUZZ_CHECK(tail.has_value() && *tail == text->substr(third));
    FUZZ_CHECK(pieces->seek_to(0) == true);
    FUZZ_CHECK(pieces->seek_to(text->size() + 1) == false);
    FUZZ_CHECK(pieces->pos() == text->size());
    FUZZ_CHECK(first_line_ok(file, gz).has_value());
  } else {
    FUZZ_CHECK(gz);
    FUZZ_CHECK(!text.error().display().empty());
  }

  // The name readers.
  (void)kind(std::filesystem::path(std::string(input)));
  if (auto stamped = stamp(input)) FUZZ_CHECK(Date::from_days(stamped->first.days()) == stamped->first);
  const std::string name(input.substr(0, 200));
  FUZZ_CHECK(generation(name, {name}) != name);
  if (auto date = Date::from_str(input)) FUZZ_CHECK(Date::from_str(date->display()) == date);
  return 0;
}
