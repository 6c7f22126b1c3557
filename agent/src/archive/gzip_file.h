// One gzip member streamed into or out of an open file, a buffer at a time,
// so that a whole log is never in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace agent::archive {

// The bytes of a gzip member's fixed header as archives carry it: no flags,
// modification time 0, extra flags 0, operating system 255 (unknown).
inline constexpr unsigned char archive_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Compresses into an open file at level 6 with the archive header, through
// an 8 KiB buffer. The file is not owned.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(int fd);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  // The error texts are the system's own (or zlib's).
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  // Ends the member (its trailer) and writes out what the buffer holds.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  struct Stream;
  [[nodiscard]] std::expected<void, std::string> deflate_all(std::string_view bytes, int flush);
  [[nodiscard]] std::expected<void, std::string> write_out();

  int fd_;
  std::unique_ptr<Stream> stream_;
};

// Why reading gzip data stopped: the file couldn't be read (system set, for
// example interrupted), or the data isn't one whole gzip member.
struct GzipReadError {
  std::error_code system;
  std::string problem;

  bool interrupted() const { return system == std::errc::interrupted; }
  std::string display() const;
};

// Decodes the gzip data an open file holds, reading it 8 KiB at a time: one
// member (an archive), or every member in turn as one text (a log that other
// tools compressed or joined). A damaged member, one that ends early and any
// bytes after the last one are errors, never an early end. The file is not
// owned.
class GzipFileReader {
 public:
  enum class Members { One, InTurn };

  explicit GzipFileReader(int fd, Members members = Members::One);
  ~GzipFileReader();
  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;

  // Up to size decoded bytes into the buffer; 0 once the last member ended
  // and nothing follows it. After an interrupted read the next call carries
  // on.
  [[nodiscard]] std::expected<std::size_t, GzipReadError> read(char* into, std::size_t size);

 private:
  struct Stream;
  [[nodiscard]] std::expected<bool, GzipReadError> refill();

  int fd_;
  Members members_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace agent::archive
