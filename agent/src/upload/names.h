// The names file `uploads.json`: which log went up under which remote name in
// which upload session, and how many of its bytes the processor holds. The
// live uploader keeps it; the older-log upload and the archiver only read it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "upload/protocol.h"

namespace agent::upload {

// One entry, keys in the file's order.
struct Named {
  std::string session;
  std::string file;  // the file key as sixteen lowercase hexadecimal digits
  std::string name;  // the remote name the log first went up under in that session
  // Bytes the processor holds under the log's current name, counted from its
  // first byte; only for a log uploaded whole, once a piece was confirmed.
  std::optional<std::uint64_t> stored;

  bool operator==(const Named&) const = default;
};

// The whole document; entries oldest first.
struct NamesFile {
  std::vector<Named> uploads;

  bool operator==(const NamesFile&) const = default;
};

// The most entries the uploader keeps.
inline constexpr std::size_t max_names = 256;

// A file key as written in the names file.
std::string key_text(std::uint64_t key);

// A file key read back: an optional '+', then hexadecimal digits of either
// case that fit 64 bits.
std::optional<std::uint64_t> read_key(std::string_view text);

// The names file at the path; a missing, unreadable or malformed file gives
// an empty list.
NamesFile read_names(const std::filesystem::path& path);

// The file's text: two-space indent, final line feed, "stored" left out when
// unknown. Fails only on text that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> names_text(const NamesFile& names);

// A log the processor holds from its first byte: its file key and how many bytes.
struct KeyStored {
  std::uint64_t key = 0;
  std::uint64_t stored = 0;

  bool operator==(const KeyStored&) const = default;
};

// The (file key, stored bytes) of every entry with "stored" whose "file" reads
// as a key, in file order, of every session. Never writes the file.
std::vector<KeyStored> fully_stored(const std::filesystem::path& path);

// The live uploader's names list: read once when made, kept in memory, and
// written back whole, throttled, with the atomic private write. Without a
// path it is kept in memory only. Dropping it writes it if it changed.
class Names {
 public:
  // Values confirmed by the processor reach the file at most this often.
  static constexpr std::chrono::seconds write_interval{30};

  Names(std::optional<std::filesystem::path> file, const clock::Clock& clock);
  ~Names();
  Names(Names&& other) noexcept;
  Names& operator=(Names&& other) noexcept;
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  // The name of the last entry of that session and file key, if any.
  std::optional<std::string> name_of(std::string_view session, std::uint64_t key) const;

  // Adds an entry unless one with that session, key and name exists, keeps
  // the newest max_names, and then writes the file at once.
  void note(std::string_view session, std::uint64_t key, std::string_view name, std::vector<Notice>& notices);

  // With a value: the last entry of that session, key and name gets it.
  // Without: every entry of that key, of any session, loses its value, and
  // the next idle write is due at once.
  void set_stored_of(std::string_view session, std::uint64_t key, std::string_view name,
                     std::optional<std::uint64_t> stored);

  // Writes the whole list now. The first failure since the last success adds
  // a notice; further failures add none.
  void keep(std::vector<Notice>& notices);

  // Whether an idle step should write: the list changed, and no write was
  // made yet, the last one was forgotten, or it is write_interval ago.
  bool due() const;

  // keep() when due().
  void keep_if_due(std::vector<Notice>& notices);

  const std::vector<Named>& entries() const { return list_.uploads; }
  bool changed() const { return changed_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void keep_on_drop();

  std::optional<std::filesystem::path> file_;
  const clock::Clock* clock_;
  NamesFile list_;
  bool changed_ = false;
  bool warned_ = false;
  std::optional<clock::Monotonic::time_point> last_write_;
};

}  // namespace agent::upload
