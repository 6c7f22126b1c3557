// An older log opened for reading, plain or gzip-compressed, read and
// positioned in the text the game wrote (uncompressed bytes), so that callers
// never tell the two kinds apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "errors.h"
#include "platform.h"

namespace agent::backfill {

namespace read_error {
// The operating system refused (open, stat, read); a folder is "Is a
// directory", another file that isn't a regular one "Invalid argument".
struct System {
  std::error_code error;
  bool operator==(const System&) const = default;
};
// The compressed data is damaged, isn't gzip, or ends too soon.
struct BadGzip {
  std::string message;
  bool operator==(const BadGzip&) const = default;
};
}  // namespace read_error

// Why a log can't be read. display() is the bare reason, without the path
// (the callers put it into "couldn't be read ({})").
class ReadError : public errors::OneOf<read_error::System, read_error::BadGzip> {
 public:
  using System = read_error::System;
  using BadGzip = read_error::BadGzip;
  using OneOf::OneOf;

  // The file isn't there (it may have been moved away).
  bool not_found() const;
  std::string display() const;
};

// The bytes of a log as it lies on disk, or decompressed: every gzip member
// in turn, so that a multi-member file reads as the concatenation of its
// members' texts. Damaged or cut-short gzip data is an error, never an early
// end of the text.
class Reader {
 public:
  // Opens the file read-only; it must be a regular file (a pipe named like a
  // log is never waited on).
  [[nodiscard]] static std::expected<Reader, ReadError> open(const std::filesystem::path& path, bool gz);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Up to into.size() bytes from the current place; 0 only at the text's end.
  [[nodiscard]] std::expected<std::size_t, ReadError> read(std::span<char> into);
  // The open file's identity and length now, whatever lies at its path.
  [[nodiscard]] std::expected<platform::FileIdentity, ReadError> identity() const;
  // A plain file only: its length now, and the next read's place in it.
  [[nodiscard]] std::expected<std::uint64_t, ReadError> plain_length() const;
  void plain_seek(std::uint64_t at);
  bool gz() const;

 private:
  struct Plain;
  struct Gz;
  Reader() = default;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<Gz> gz_;
};

// A log opened for reading, with the position of its next byte in the text.
class Source {
 public:
  // How far a compressed log is read ahead at a time while seeking forward.
  static constexpr std::size_t skip_step = 64 * 1024;

  [[nodiscard]] static std::expected<Source, ReadError> open(const std::filesystem::path& path, bool gz);

  // Fills the buffer with the next bytes: all of it unless the log ends
  // first; 0 at its end.
  [[nodiscard]] std::expected<std::size_t, ReadError> read_piece(std::span<char> buffer);
  // Puts the next read at the target: whether the log is that long. A plain
  // file stops at its end; a compressed log is read forward (reopened first
  // when the target lies behind), stopping at the end of its text.
  [[nodiscard]] std::expected<bool, ReadError> seek_to(std::uint64_t target);

  // The identity of the file being read (not of what lies at its path now),
  // with its length.
  [[nodiscard]] std::expected<platform::FileIdentity, ReadError> identity() const { return reader_.identity(); }
  // The path it was opened from (a moved copy's when the log was moved).
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t pos() const { return pos_; }
  bool gz() const { return reader_.gz(); }

 private:
  Source(Reader reader, std::filesystem::path path) : reader_(std::move(reader)), path_(std::move(path)) {}

  Reader reader_;
  std::filesystem::path path_;
  std::uint64_t pos_ = 0;
};

}  // namespace agent::backfill
