#include "backfill/source.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "follow.h"
#include "platform.h"

namespace agent::backfill {

namespace {

// Compressed bytes are read from the file this many at a time.
constexpr std::size_t in_size = 32 * 1024;
// Decompressed text is made this many bytes at a time.
constexpr std::size_t out_size = 64 * 1024;

ReadError last_system_error() { return ReadError::System{errors::last_error()}; }

// Opens a regular file for reading. O_NONBLOCK keeps a pipe or device named
// like a log from blocking the open; a regular file reads the same with it.
std::expected<follow::File, ReadError> open_regular(const std::filesystem::path& path) {
  follow::File file(platform::open_cloexec(path, O_RDONLY | O_NONBLOCK));
  if (!file.is_open()) return std::unexpected(last_system_error());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_system_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError::NotAFile{});
  return file;
}

}  // namespace

bool ReadError::not_found() const {
  const auto* system = get_if<System>();
  return system && system->error == std::errc::no_such_file_or_directory;
}

std::string ReadError::display() const {
  struct Visitor {
    std::string operator()(const System& e) const { return errors::system_text(e.error); }
    std::string operator()(const NotAFile&) const { return "not a regular file"; }
    std::string operator()(const BadGzip& e) const { return e.message; }
  };
  return std::visit(Visitor{}, kind());
}

// ---- Reader ------------------------------------------------------------------

struct Reader::Plain {
  follow::File file;
  std::uint64_t at = 0;
  explicit Plain(follow::File f) : file(std::move(f)) {}
};

struct Reader::Gz {
  follow::File file;
  z_stream z{};
  bool z_ready = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size);
  std::vector<char> out = std::vector<char>(out_size);
  std::size_t out_at = 0;
  std::size_t out_end = 0;
  bool file_ended = false;  // the file gave its last byte
  bool in_member = false;   // a member was begun and hasn't ended yet
  bool any_member = false;  // a member has ended
  bool ended = false;       // the text has ended, cleanly

  explicit Gz(follow::File f) : file(std::move(f)) {}
  Gz(const Gz&) = delete;
  Gz& operator=(const Gz&) = delete;
  ~Gz() {
    if (z_ready) inflateEnd(&z);
  }

  // zlib's own words, when it has some, say what is wrong.
  std::unexpected<ReadError> bad(std::string_view what) const {
    std::string message(what);
    if (z.msg) message += fmt::format(" ({})", z.msg);
    return std::unexpected<ReadError>(std::in_place, ReadError::BadGzip{std::move(message)});
  }

  // Refills `out`; leaves it empty only at the text's end.
  std::expected<void, ReadError> refill() {
    out_at = out_end = 0;
    while (out_end == 0 && !ended) {
      if (z.avail_in == 0 && !file_ended) {
        ssize_t got;
        do {
          got = ::read(file.fd(), in.data(), in.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(last_system_error());
        if (got == 0) file_ended = true;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
      }
      if (z.avail_in == 0 && file_ended) {
        if (in_member || !any_member) {
          return bad("the gzip data ends too soon");
        }
        ended = true;
        break;
      }
      if (!in_member) {
        // Whatever follows a member must be another member.
        if (!z_ready) {
          if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return bad("can't decompress");
          z_ready = true;
        } else if (inflateReset(&z) != Z_OK) {
          return bad("can't decompress");
        }
        in_member = true;
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      out_end = out.size() - z.avail_out;
      if (status == Z_STREAM_END) {
        in_member = false;
        any_member = true;
      } else if (status == Z_BUF_ERROR && z.avail_in == 0) {
        // Wants more input: read on.
      } else if (status != Z_OK) {
        return bad("the gzip data is damaged");
      }
    }
    return {};
  }
};

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, ReadError> Reader::open(const std::filesystem::path& path, bool gz) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  Reader reader;
  if (gz) {
    reader.gz_ = std::make_unique<Gz>(std::move(*file));
  } else {
    reader.plain_ = std::make_unique<Plain>(std::move(*file));
  }
  return reader;
}

bool Reader::gz() const { return gz_ != nullptr; }

std::expected<std::size_t, ReadError> Reader::read(std::span<char> into) {
  if (into.empty()) return 0;
  if (plain_) {
    const long got = platform::pread_some(plain_->file.fd(), into.data(), into.size(), plain_->at);
    if (got < 0) return std::unexpected(last_system_error());
    plain_->at += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  auto& g = *gz_;
  if (g.out_at == g.out_end) {
    if (auto filled = g.refill(); !filled) return std::unexpected(filled.error());
  }
  const std::size_t n = std::min(into.size(), g.out_end - g.out_at);
  std::copy_n(g.out.data() + g.out_at, n, into.data());
  g.out_at += n;
  return n;
}

std::expected<std::uint64_t, ReadError> Reader::plain_length() const {
  struct stat st {};
  if (::fstat(plain_->file.fd(), &st) != 0) return std::unexpected(last_system_error());
  return static_cast<std::uint64_t>(st.st_size);
}

void Reader::plain_seek(std::uint64_t at) { plain_->at = at; }

// ---- Source ------------------------------------------------------------------

std::expected<Source, ReadError> Source::open(const std::filesystem::path& path, bool gz) {
  auto reader = Reader::open(path, gz);
  if (!reader) return std::unexpected(reader.error());
  return Source(std::move(*reader), path);
}

std::expected<std::size_t, ReadError> Source::read_piece(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = reader_.read(buffer.subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  pos_ += filled;
  return filled;
}

std::expected<bool, ReadError> Source::seek_to(std::uint64_t target) {
  if (!reader_.gz()) {
    auto length = reader_.plain_length();
    if (!length) return std::unexpected(length.error());
    pos_ = std::min(target, *length);
    reader_.plain_seek(pos_);
    return *length >= target;
  }
  if (target < pos_) {
    // gzip can't go back: start again from the beginning.
    auto again = Reader::open(path_, true);
    if (!again) return std::unexpected(again.error());
    reader_ = std::move(*again);
    pos_ = 0;
  }
  std::vector<char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(skip_step, target - pos_)));
  while (pos_ < target) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), target - pos_));
    auto got = reader_.read(std::span(scratch.data(), step));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return false;
    pos_ += *got;
  }
  return true;
}

}  // namespace agent::backfill
