/*
 * Streams data through zlib to write and read gzip files on an already open file descriptor, in 8
 * KiB chunks. The writer compresses into a fixed output buffer that write_out flushes to the
 * descriptor whenever zlib fills it. finish drains the stream with Z_FINISH and then flushes the
 * last partial buffer. The reader refills an input buffer from the descriptor and inflates into
 * the caller's buffer, tracking whether it is inside a member, just past one, or at the file's
 * end, so it can reject trailing bytes or go on to further members depending on Members. A zlib
 * setup failure is kept and returned by the first write or read rather than thrown from the
 * constructor.
 */
#include "archive/gzip_file.h"

#include <array>

#include <unistd.h>
#include <zlib.h>

#include "errors.h"
#include "state_file.h"

namespace agent::archive {

namespace {

// Size of both the writer's output buffer and the reader's input buffer.
constexpr std::size_t buffer_size = 8 * 1024;
constexpr int archive_level = 6;
// 15-bit window, plus 16: a gzip member rather than a zlib stream.
constexpr int gzip_window_bits = 15 + 16;

// Prefers the stream's own message, which describes the specific fault, over zError's generic text
// for the code.
std::string zlib_problem(const z_stream& z, int code) {
  if (z.msg) return z.msg;
  return zError(code);
}

}  // namespace

struct GzipFileWriter::Stream {
  z_stream z{};
  gz_header header{};
  bool ready = false;
  std::string init_error;
  std::array<unsigned char, buffer_size> out{};
};

GzipFileWriter::GzipFileWriter(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {
  auto& s = *stream_;
  int ret = deflateInit2(&s.z, archive_level, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    s.init_error = zlib_problem(s.z, ret);
    return;
  }
  // ready means deflateEnd is owed; it stays set even if setting the header fails below, since the
  // stream itself was initialised.
  s.ready = true;
  // No name, comment or extra field; time 0; the system unknown (255).
  // zlib works the extra flags out from the level: 0 at level 6.
  s.header.os = 255;
  // The header must be set before the first deflate call, and zlib keeps a pointer to it until the
  // header is written, which is why it lives in Stream.
  ret = deflateSetHeader(&s.z, &s.header);
  if (ret != Z_OK) s.init_error = zlib_problem(s.z, ret);
  s.z.next_out = s.out.data();
  s.z.avail_out = static_cast<uInt>(s.out.size());
}

GzipFileWriter::~GzipFileWriter() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

std::expected<void, std::string> GzipFileWriter::write_out() {
  auto& s = *stream_;
  // The bytes zlib has produced: with 3000 of 8192 bytes still free, 5192 are written.
  const std::size_t full = s.out.size() - s.z.avail_out;
  if (full > 0) {
    auto written = state_file::write_all(fd_, {reinterpret_cast<const char*>(s.out.data()), full});
    if (!written) return std::unexpected(errors::system_text(written.error()));
  }
  // The buffer is reset whether or not anything was written, so zlib always gets the whole 8 KiB
  // again.
  s.z.next_out = s.out.data();
  s.z.avail_out = static_cast<uInt>(s.out.size());
  return {};
}

std::expected<void, std::string> GzipFileWriter::deflate_all(std::string_view bytes, int flush) {
  auto& s = *stream_;
  if (!s.init_error.empty()) return std::unexpected(s.init_error);
  // With Z_FINISH the loop runs even on empty input and leaves only on Z_STREAM_END or an error.
  while (!bytes.empty() || flush == Z_FINISH) {
    // zlib takes at most uInt bytes at a time.
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.z.avail_in = static_cast<uInt>(take);
    for (;;) {
      // The full buffer is written out before deflate runs, so zlib always has room to write; a
      // Z_BUF_ERROR below only means no progress was possible this round and is not fatal.
      if (s.z.avail_out == 0) {
        if (auto written = write_out(); !written) return written;
      }
      const int ret = deflate(&s.z, flush);
      // Only reached with Z_FINISH; the final partial buffer is left for finish to write out.
      if (ret == Z_STREAM_END) return {};
      if (ret != Z_OK && ret != Z_BUF_ERROR) return std::unexpected(zlib_problem(s.z, ret));
      // Done with this input once it's all taken and the buffer wasn't filled
      // (a full buffer may leave output pending).
      if (flush != Z_FINISH && s.z.avail_in == 0 && s.z.avail_out != 0) break;
    }
    bytes.remove_prefix(take);
  }
  return {};
}

std::expected<void, std::string> GzipFileWriter::write(std::string_view bytes) {
  return deflate_all(bytes, Z_NO_FLUSH);
}

std::expected<void, std::string> GzipFileWriter::finish() {
  if (auto done = deflate_all({}, Z_FINISH); !done) return done;
  return write_out();
}

// A system error code, when set, takes precedence over the problem text.
std::string GzipReadError::display() const { return system ? errors::system_text(system) : problem; }

struct GzipFileReader::Stream {
  enum class State { Decoding, Tail, Done };
  z_stream z{};
  bool ready = false;
  std::string init_error;
  State state = State::Decoding;
  std::array<unsigned char, buffer_size> in{};
};

GzipFileReader::GzipFileReader(int fd, Members members)
    : fd_(fd), members_(members), stream_(std::make_unique<Stream>()) {
  auto& s = *stream_;
  const int ret = inflateInit2(&s.z, gzip_window_bits);
  if (ret != Z_OK) {
    s.init_error = zlib_problem(s.z, ret);
    return;
  }
  s.ready = true;
}

GzipFileReader::~GzipFileReader() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

// Gives false at the end of the file and true with fresh input in place; a read error carries
// errno.
std::expected<bool, GzipReadError> GzipFileReader::refill() {
  auto& s = *stream_;
  const ssize_t n = ::read(fd_, s.in.data(), s.in.size());
  if (n < 0) return std::unexpected(GzipReadError{errors::last_error(), {}});
  if (n == 0) return false;
  s.z.next_in = s.in.data();
  s.z.avail_in = static_cast<uInt>(n);
  return true;
}

// Returns 0 only when all the data is done or size is 0; otherwise at least one byte, possibly
// fewer than asked.
std::expected<std::size_t, GzipReadError> GzipFileReader::read(char* into, std::size_t size) {
  using State = Stream::State;
  auto& s = *stream_;
  if (!s.init_error.empty()) return std::unexpected(GzipReadError{{}, s.init_error});
  auto& z = s.z;
  // Capped like the writer's input so the count fits zlib's uInt.
  size = std::min<std::size_t>(size, 1u << 30);
  z.next_out = reinterpret_cast<Bytef*>(into);
  z.avail_out = static_cast<uInt>(size);
  auto produced = [&] { return size - z.avail_out; };

  for (;;) {
    // Keeps inflating until some output appears or a member ends; Z_BUF_ERROR here just means more
    // input is needed.
    while (s.state == State::Decoding && size > 0 && produced() == 0) {
      if (z.avail_in == 0) {
        auto more = refill();
        if (!more) return std::unexpected(more.error());
        // The file ended inside a member, so the data is cut short.
        if (!*more) return std::unexpected(GzipReadError{{}, "the gzip data ends early"});
      }
      const int ret = inflate(&z, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        s.state = State::Tail;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return std::unexpected(GzipReadError{{}, zlib_problem(z, ret)});
      }
    }
    // Bytes from a member that just ended are returned first; what follows the member is checked
    // only on a call that produced nothing.
    if (produced() > 0 || s.state != State::Tail) return produced();

    // Input left over in the buffer after the member counts as following data, just as newly read
    // bytes would.
    if (z.avail_in == 0) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // Done makes every later read return 0 at once.
        s.state = State::Done;
        return 0;
      }
    }
    // An archive holds one member: its end must be the file's end. Otherwise
    // whatever follows must be the next member.
    if (members_ == Members::One) return std::unexpected(GzipReadError{{}, "there are bytes after the gzip data"});
    // The reset keeps the window settings and leaves the unread input in place, so the next member
    // is decoded from where the last one stopped.
    if (const int ret = inflateReset(&z); ret != Z_OK) return std::unexpected(GzipReadError{{}, zlib_problem(z, ret)});
    s.state = State::Decoding;
  }
}

}  // namespace agent::archive
