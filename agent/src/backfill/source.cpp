/*
 * Opens a log as a regular file and hands out its text, read straight from the file or through a
 * gzip decoder, so callers see one stream of uncompressed bytes. A Reader owns one of two parts,
 * depending on how it was opened: Plain holds the file and its own read offset, and Gz holds the
 * file and a decoder reading that file's descriptor. Which pointer is set tells the kind. Source
 * wraps a Reader and counts the text position it has handed out. Seeking a plain log only moves
 * the offset; seeking a compressed one reads forward, reopening the file first when the target
 * lies behind.
 */
#include "backfill/source.h"

#include <algorithm>
#include <vector>

#include <sys/stat.h>

#include "archive/gzip_file.h"
#include "follow.h"
#include "platform.h"
#include "state_file.h"

namespace agent::backfill {

namespace {

[[nodiscard]] ReadError system_error(std::error_code error) { return ReadError::System{error}; }

// A regular file opened to read, not blocking on a pipe named like a log.
[[nodiscard]] std::expected<follow::File, ReadError> open_regular(const std::filesystem::path& path) {
  auto fd = state_file::open_regular(path);
  if (!fd) return std::unexpected(system_error(fd.error()));
  return follow::File(*fd);
}

}  // namespace

// Only a system error of "no such file or directory" counts. A damaged gzip or any other refusal
// does not, so a log that was moved away is told apart from one that can't be read.
bool ReadError::not_found() const {
  const auto* system = get_if<System>();
  return system && system->error == std::errc::no_such_file_or_directory;
}

std::string ReadError::display() const {
  if (const auto* system = get_if<System>()) return errors::system_text(system->error);
  // BadGzip is the only other alternative, so its message is the reason text.
  return get_if<BadGzip>()->message;
}

// ---- Reader ------------------------------------------------------------------

struct Reader::Plain {
  follow::File file;
  std::uint64_t at = 0;
  explicit Plain(follow::File f) : file(std::move(f)) {}
};

// The decoder reads from file's descriptor, so file must stay declared before decoder: members are
// built in declaration order, and the decoder would otherwise take the descriptor of a File not
// yet built.
struct Reader::Gz {
  follow::File file;
  archive::GzipFileReader decoder;
  explicit Gz(follow::File f) : file(std::move(f)), decoder(file.fd(), archive::GzipFileReader::Members::InTurn) {}
};

// Defaulted here, where Plain and Gz are complete types, because a unique_ptr needs the complete
// type to destroy what it holds.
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
  // An empty buffer gives 0 at once, with no call to the file or the decoder.
  if (into.empty()) return 0;
  if (plain_) {
    // The read uses pread at the Reader's own offset, not the file's shared one, so plain_seek
    // only has to set at. The offset then moves on by the bytes got.
    const long got = platform::pread_some(plain_->file.fd(), into.data(), into.size(), plain_->at);
    if (got < 0) return std::unexpected(system_error(errors::last_error()));
    plain_->at += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  for (;;) {
    auto got = gz_->decoder.read(into.data(), into.size());
    if (got) return *got;
    // An interrupted decoder read is tried again. A system error becomes System, and any other
    // failure becomes BadGzip with the decoder's problem text.
    if (got.error().interrupted()) continue;
    if (got.error().system) return std::unexpected(system_error(got.error().system));
    return std::unexpected(ReadError::BadGzip{got.error().problem});
  }
}

std::expected<platform::FileIdentity, ReadError> Reader::identity() const {
  // Asks about the descriptor held open, so the answer describes the file being read even if the
  // path now names another.
  auto id = platform::identity(plain_ ? plain_->file.fd() : gz_->file.fd());
  if (!id) return std::unexpected(system_error(id.error()));
  return *id;
}

std::expected<std::uint64_t, ReadError> Reader::plain_length() const {
  struct stat st {};
  // Callers must use this only on a plain Reader, since it reads through plain_.
  if (::fstat(plain_->file.fd(), &st) != 0) return std::unexpected(system_error(errors::last_error()));
  return static_cast<std::uint64_t>(st.st_size);
}

void Reader::plain_seek(std::uint64_t at) { plain_->at = at; }

// ---- Source ------------------------------------------------------------------

std::expected<Source, ReadError> Source::open(const std::filesystem::path& path, bool gz) {
  auto reader = Reader::open(path, gz);
  if (!reader) return std::unexpected(reader.error());
  return Source(std::move(*reader), path);
}

// One read may return fewer bytes than asked, so the loop keeps reading until the buffer is full
// or a read returns 0. For example, with 100 bytes asked and reads of 60 then 40, it returns 100
// and pos_ grows by 100.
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
    // The target is clamped to the length. With a 500-byte file and a target of 800, pos_ becomes
    // 500 and the call returns false; a target of exactly 500 returns true.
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
  // The scratch buffer is at most skip_step long, and no longer than the distance left. With pos_
  // 0 and a target of 100 it is 100 bytes; with a target equal to pos_ it is empty and the loop
  // never runs.
  std::vector<char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(skip_step, target - pos_)));
  while (pos_ < target) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), target - pos_));
    auto got = reader_.read(std::span(scratch.data(), step));
    if (!got) return std::unexpected(got.error());
    // The text ended before the target: pos_ is left at the end of the text, and the call reports
    // that the log is shorter than the target.
    if (*got == 0) return false;
    pos_ += *got;
  }
  return true;
}

}  // namespace agent::backfill
