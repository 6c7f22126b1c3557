// An archive as it lies in the Logs folder's archive folder, which anyone may
// have put there: any bytes are read back as one gzip member or refused, never
// more; and any bytes archived read back as themselves.
#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "archive/gzip_file.h"
#include "archive/one_log.h"
#include "platform.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::archive;
  const auto input = fuzz_support::bytes(data, size);
  const auto file = fuzz_support::scratch() / "WoWCombatLog-1.txt.gz";
  fuzz_support::put_file(file, input);
  const std::atomic<bool> stop{false};
  const Digest whole{size, static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)))};

  (void)digest(open_regular(file), true, stop);
  auto plain = digest(open_regular(file), false, stop);
  FUZZ_CHECK(plain && *plain == whole);

  // The same bytes as a log: archived and read back, they are what was written.
  const auto partial = fuzz_support::scratch() / "WoWCombatLog-1.txt.gz.1-1.partial";
  const auto log = fuzz_support::scratch() / "WoWCombatLog-1.txt";
  fuzz_support::put_file(log, input);
  auto written = compress(log, partial, stop);
  FUZZ_CHECK(written && *written == whole);
  auto read = digest(open_regular(partial), true, stop);
  FUZZ_CHECK(read && *read == whole);
  std::filesystem::remove(partial);
  return 0;
}
