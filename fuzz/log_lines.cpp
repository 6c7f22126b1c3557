// The follower's scan of a log's complete lines, which finds where to start
// and the last "  COMBAT_LOG_VERSION" line, against a plain reading of the
// same bytes. A long first line moves the input across the scan's blocks, so
// that lines and markers straddle them.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "follow.h"
#include "support.h"

namespace {

constexpr std::string_view marker = "  COMBAT_LOG_VERSION";

struct Plain {
  std::uint64_t end = 0;
  std::uint64_t lines = 0;
  std::uint64_t version_line_at = 0;
  std::optional<std::string> version_line;
};

Plain plain_scan(std::string_view log, std::uint64_t limit) {
  Plain out;
  for (std::size_t start = 0;;) {
    const std::size_t lf = log.find('\n', start);
    if (lf == std::string_view::npos || lf + 1 > limit) break;
    const auto line = log.substr(start, lf + 1 - start);
    out.end = lf + 1;
    ++out.lines;
    if (line.find(marker) != std::string_view::npos) {
      out.version_line_at = out.lines;
      out.version_line = std::string(line);
    }
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Two bytes give the first line's length (up to 16 KiB), one the limit.
  const std::size_t lead = (std::size_t{data[0]} << 8 | data[1]) % 16384;
  std::string log(lead, 'x');
  if (lead > 0) log.back() = '\n';
  log.append(fuzz_support::bytes(data + 3, size - 3));
  const std::uint64_t limit = data[2] < 0x80 ? UINT64_MAX : (data[2] - 0x80) * log.size() / 0x7f;

  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, log.data(), log.size()) == static_cast<ssize_t>(log.size()));
  auto scan = agent::follow::scan_lines(fd, limit);
  ::close(fd);
  FUZZ_CHECK(scan.has_value());

  const Plain plain = plain_scan(log, limit);
  FUZZ_CHECK(scan->end == plain.end);
  FUZZ_CHECK(scan->lines == plain.lines);
  FUZZ_CHECK(scan->version_line_at == plain.version_line_at);
  FUZZ_CHECK(scan->version_line == plain.version_line);
  return 0;
}
