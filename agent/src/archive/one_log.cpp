/*
 * Archives one log in four steps: compress writes the raw log through GzipFileWriter into an
 * exclusively created partial file while keeping a running length and CRC-32; digest reads the
 * partial back through GzipFileReader, and the two digests must match; the partial is renamed to
 * "{}.gz" without replacing anything; then settle decodes the archive once more and remove_log
 * unlinks the log under a ".removing" marker. The verified map records an archive that matched, so
 * a later pass can go straight to settle, and it loses the entry once the log is removed, changed
 * or gone. Each file-system change is reported through step_done.
 */
#include "archive/one_log.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "archive/gzip_file.h"
#include "paths.h"
#include "platform.h"
#include "state_file.h"
#include "text.h"

namespace agent::archive {

namespace {

// Logs are read, and archives read back, a chunk at a time.
constexpr std::size_t chunk_size = 1024 * 1024;

// Atomic, so the hook may be set from one thread while another reports steps; null means nothing
// is called.
std::atomic<StepHook> step_hook{nullptr};

fail::Other system_fail(const std::error_code& error) { return {errors::system_text(error)}; }

// zlib's crc32 takes a uInt length, so the bytes are fed in slices of at most 2^30; a 3 GiB span
// makes three calls. The running value carries across calls and chunks, so the result equals one
// CRC over all the bytes, starting from 0.
std::uint32_t crc_add(std::uint32_t crc, const char* bytes, std::size_t size) {
  while (size > 0) {
    const auto take = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes), take));
    bytes += take;
    size -= take;
  }
  return crc;
}

// The unlink's result is ignored and the step is reported either way.
void remove_file(const std::filesystem::path& path, const char* step) {
  ::unlink(path.c_str());
  step_done(step);
}

// The partial file being written; removed unless it was finished.
class Partial {
 public:
  explicit Partial(std::filesystem::path path) : path_(std::move(path)) {}
  // Removes the file only when create() made it, so a file that was already at the name (O_EXCL
  // refused) is never touched.
  ~Partial() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !kept_) remove_file(path_, "removed the partial");
  }
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  [[nodiscard]] std::error_code create() {
    // O_EXCL fails when anything is at the name, so an existing file is never truncated or reused.
    fd_ = platform::open_cloexec(path_, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd_ < 0) return errors::last_error();
    made_ = true;
    step_done("made the partial");
    return {};
  }
  int fd() const { return fd_; }
  [[nodiscard]] std::error_code close() {
    // fd_ is cleared before closing, so the destructor can't close the descriptor a second time;
    // EINTR from close is not reported as a failure.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return errors::last_error();
    return {};
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool made_ = false;
  bool kept_ = false;
};

// Removes the archive's removal marker when it goes.
class Claim {
 public:
  // The destructor runs on every return of remove_log after the marker was made, so the claim
  // always ends with it.
  explicit Claim(std::filesystem::path marker) : marker_(std::move(marker)) {}
  ~Claim() { remove_file(marker_, "removed the removal marker"); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::filesystem::path marker_;
};

}  // namespace

std::string Fail::display() const {
  if (is<fail::Stopped>()) return "stopped";
  if (is<fail::Gone>()) return "it's gone";
  // Anything that is neither Stopped nor Gone is taken to be Other.
  return get_if<fail::Other>()->text;
}

void set_step_hook(StepHook hook) { step_hook.store(hook); }

void step_done(const char* step) {
  if (auto hook = step_hook.load()) hook(step);
}

// A status error other than not-found (a permission error, for example) is not gone, so callers
// report Changed rather than Moved.
bool is_gone(const std::filesystem::path& path) {
  auto status = platform::identity(path, false);
  return !status && status.error() == std::errc::no_such_file_or_directory;
}

void sync_dir(const std::filesystem::path& folder) { (void)platform::sync_folder(folder); }

std::string partial_name(const std::string& log_name) {
  // The process id and the counter keep partial names apart across processes and across calls in
  // one process.
  return fmt::format("{}.gz.{}-{}.partial", log_name, ::getpid(), partial_name_next.fetch_add(1));
}

std::expected<follow::File, Fail> open_regular(const std::filesystem::path& path) {
  auto opened = state_file::open_regular(path);
  if (opened) return follow::File(*opened);
  // Only not-found becomes Gone, which callers turn into Moved; every other error keeps its system
  // text.
  if (opened.error() == std::errc::no_such_file_or_directory) return std::unexpected(fail::Gone{});
  return std::unexpected(system_fail(opened.error()));
}

std::expected<Digest, Fail> compress(const std::filesystem::path& log, const std::filesystem::path& partial,
                                     const std::atomic<bool>& stop) {
  auto input = open_regular(log);
  if (!input) return std::unexpected(input.error());

  Partial out(partial);
  if (auto error = out.create()) return std::unexpected(system_fail(error));
  Digest read;
  {
    // Scoped, so the writer is finished and destroyed before the file is synced and closed.
    GzipFileWriter gzip(out.fd());
    // Not zeroed: every byte used is read first.
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    for (;;) {
      // Checked before each chunk; returning here leaves Partial to close and remove the file.
      if (stop.load()) return std::unexpected(fail::Stopped{});
      const ssize_t n = ::read(input->fd(), chunk.get(), chunk_size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_fail(errors::last_error()));
      }
      if (n == 0) break;
      const auto got = static_cast<std::size_t>(n);
      // The digest is of the raw log bytes, compared later with the archive's decoded bytes.
      read.crc = crc_add(read.crc, chunk.get(), got);
      read.length += got;
      if (auto written = gzip.write({chunk.get(), got}); !written) {
        return std::unexpected(fail::Other{written.error()});
      }
    }
    *input = follow::File();
    if (auto finished = gzip.finish(); !finished) return std::unexpected(fail::Other{finished.error()});
  }
  // Synced before closing and keep(), so the partial's bytes are on disk before it can be renamed
  // and the log removed.
  if (auto error = platform::full_sync(out.fd())) return std::unexpected(system_fail(error));
  if (auto error = out.close()) return std::unexpected(system_fail(error));
  step_done("wrote the partial");
  out.keep();
  return read;
}

// Takes open_regular's result as is, so an opening failure passes straight through as this call's
// error.
std::expected<Digest, Fail> digest(std::expected<follow::File, Fail> opened, bool gzip, const std::atomic<bool>& stop) {
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd();
  std::unique_ptr<GzipFileReader> decoder;
  if (gzip) decoder = std::make_unique<GzipFileReader>(fd);
  // Not zeroed: every byte used is read first.
  auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  Digest seen;
  if (stop.load()) return std::unexpected(fail::Stopped{});
  for (;;) {
    std::size_t got = 0;
    if (decoder) {
      auto n = decoder->read(chunk.get(), chunk_size);
      if (!n) {
        // An interrupted read is retried unless stop is set, so a signal used to stop ends the
        // loop promptly.
        if (n.error().interrupted()) {
          if (stop.load()) return std::unexpected(fail::Stopped{});
          continue;
        }
        return std::unexpected(fail::Other{n.error().display()});
      }
      got = *n;
    } else {
      const ssize_t n = ::read(fd, chunk.get(), chunk_size);
      if (n < 0) {
        if (errno == EINTR) {
          if (stop.load()) return std::unexpected(fail::Stopped{});
          continue;
        }
        return std::unexpected(system_fail(errors::last_error()));
      }
      got = static_cast<std::size_t>(n);
    }
    // 0 is the end: with the decoder that means one whole member with nothing after it; damaged or
    // trailing data arrives as an error instead.
    if (got == 0) break;
    seen.crc = crc_add(seen.crc, chunk.get(), got);
    seen.length += got;
    if (stop.load()) return std::unexpected(fail::Stopped{});
  }
  return seen;
}

Outcome remove_log(const Candidate& log, const std::filesystem::path& archive, VerifiedMap& verified) {
  const auto archive_status = platform::identity(archive);
  // The archive's size is only reported; 0 when it can't be read.
  const std::uint64_t archive_bytes = archive_status ? archive_status->size : 0;

  std::filesystem::path marker = archive;
  marker += ".removing";
  const int fd = platform::open_cloexec(marker, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    // The marker is made exclusively, so when another holder already has it the log is left to
    // that holder as Claimed.
    if (errno == EEXIST) return {Outcome::Claimed{log.path}};
    return {Outcome::Failed{log.path,
                            fmt::format("claiming it for removal: {}", errors::system_text(errors::last_error()))}};
  }
  ::close(fd);
  step_done("made the removal marker");
  Claim claim(marker);

  // The log must still be the one that was listed and archived.
  const auto now = platform::identity(log.path);
  // The size, modification time and file key must all still match the listing; any difference
  // means the archive may not hold the present bytes.
  const bool same =
      now && now->size == log.size && now->modified() == log.modified && follow::file_key(log.path) == log.key;
  if (!same) {
    verified.erase(log.path);
    if (is_gone(log.path)) return {Outcome::Moved{log.path, archive}};
    return {Outcome::Changed{log.path}};
  }
  if (::unlink(log.path.c_str()) == 0) {
    step_done("removed the log");
    verified.erase(log.path);
    return {Outcome::Archived{log.path, archive, now->size, archive_bytes}};
  }
  const auto error = errors::last_error();
  // Gone between the check and the unlink: it was moved, and the archive still holds it.
  if (error == std::errc::no_such_file_or_directory) {
    verified.erase(log.path);
    return {Outcome::Moved{log.path, archive}};
  }
  // The verified entry stays: a later pass goes straight to settling.
  return {Outcome::KeptOpen{log.path, archive, errors::system_text(error)}};
}

// Any read failure other than stop, or any mismatch, drops the verified entry and keeps the log.
Outcome settle(const Candidate& log, const std::filesystem::path& archive, Digest expected, VerifiedMap& verified,
               const std::atomic<bool>& stop) {
  if (stop.load()) return {Outcome::Quitting{log.path}};
  auto read = digest(open_regular(archive), true, stop);
  if (!read && read.error().is<fail::Stopped>()) return {Outcome::Quitting{log.path}};
  if (read && *read == expected) return remove_log(log, archive, verified);
  verified.erase(log.path);
  return {Outcome::Failed{log.path, fmt::format("{} no longer holds the log (changed after it was written): the "
                                                "log is kept",
                                                text::path_text(archive))}};
}

Outcome archive(const Candidate& log, const std::filesystem::path& archive_folder, VerifiedMap& verified,
                const std::atomic<bool>& stop) {
  const auto name = log.path.filename();
  // A path with no file name can't name an archive.
  if (name.empty()) return {Outcome::Changed{log.path}};
  const auto archive = archive_folder / (name.native() + ".gz");

  // An archive verified by an earlier pass, of this very log.
  if (auto known = verified.find(log.path); known != verified.end()) {
    const Verified& v = known->second;
    const auto status = platform::identity(archive);
    // Trusted only when the log, its key and the archive's path are unchanged since verification;
    // otherwise it falls through, and the archive now present is checked from scratch.
    if (v.modified == log.modified && v.size == log.size && v.key == log.key && follow::file_key(log.path) == log.key &&
        paths::same(v.archive, archive) && status && status->regular) {
      return settle(log, archive, {v.size, v.crc}, verified, stop);
    }
  }

  // Something is already at the archive's name: the log is removed only
  // when it holds exactly the log; it is never written over.
  if (platform::identity(archive, false)) {
    auto of_log = digest(open_regular(log.path), false, stop);
    if (!of_log) {
      if (of_log.error().is<fail::Stopped>()) return {Outcome::Quitting{log.path}};
      if (of_log.error().is<fail::Gone>()) return {Outcome::Moved{log.path, std::nullopt}};
      return {Outcome::Changed{log.path}};
    }
    // The log must still be the size it was listed at: listed at 1000 bytes but read as 1200, it
    // is Changed.
    if (of_log->length != log.size) return {Outcome::Changed{log.path}};
    auto of_archive = digest(open_regular(archive), true, stop);
    if (!of_archive && of_archive.error().is<fail::Stopped>()) return {Outcome::Quitting{log.path}};
    if (of_archive && *of_archive == *of_log) {
      // Recorded before removal, so a log that stays open (KeptOpen) is settled on a later pass.
      verified[log.path] = {archive, log.modified, of_log->length, log.key, of_log->crc};
      return remove_log(log, archive, verified);
    }
    return {Outcome::Failed{
        log.path, fmt::format("{} is already there and isn't a copy of it (left alone)", text::path_text(archive))}};
  }

  // A new archive, written under a partial name first.
  const auto partial = archive_folder / partial_name(name.native());
  auto written = compress(log.path, partial, stop);
  if (!written) {
    if (written.error().is<fail::Stopped>()) return {Outcome::Quitting{log.path}};
    if (written.error().is<fail::Gone>()) return {Outcome::Moved{log.path, std::nullopt}};
    return {Outcome::Failed{log.path, written.error().display()}};
  }
  auto drop_partial = [&] { remove_file(partial, "removed the partial"); };
  // A length that differs from the listing means the log changed while it was being compressed.
  if (written->length != log.size) {
    drop_partial();
    if (is_gone(log.path)) return {Outcome::Moved{log.path, std::nullopt}};
    return {Outcome::Changed{log.path}};
  }
  auto read_back = digest(open_regular(partial), true, stop);
  // The partial must decode to exactly the bytes read from the log, length and CRC, before it
  // takes the archive's name.
  if (!read_back || *read_back != *written) {
    drop_partial();
    if (!read_back) {
      const Fail& why = read_back.error();
      if (why.is<fail::Stopped>()) return {Outcome::Quitting{log.path}};
      if (is_gone(log.path)) return {Outcome::Moved{log.path, std::nullopt}};
      if (why.is<fail::Gone>()) return {Outcome::Failed{log.path, "reading the archive back: it's gone"}};
      return {Outcome::Failed{log.path, fmt::format("reading the archive back: {}", why.display())}};
    }
    return {Outcome::Failed{log.path, "the archive didn't read back the same as the log"}};
  }
  // The last check before the rename; after it, the archive exists and is settled.
  if (stop.load()) {
    drop_partial();
    return {Outcome::Quitting{log.path}};
  }
  // A non-zero error code means the name wasn't taken, for example because something appeared
  // there meanwhile; the partial is then removed.
  const auto renamed = platform::rename_no_replace(partial, archive);
  step_done("named the archive");
  if (renamed) {
    drop_partial();
    return {Outcome::Failed{
        log.path, fmt::format("naming the archive {}: {}", text::path_text(archive), errors::system_text(renamed))}};
  }
  // The new name reaches the disk before the log can be removed.
  sync_dir(archive_folder);
  // Recorded before settling, so if settling stops, a later pass settles instead of compressing
  // again.
  verified[log.path] = {archive, log.modified, written->length, log.key, written->crc};
  return settle(log, archive, *written, verified, stop);
}

}  // namespace agent::archive
