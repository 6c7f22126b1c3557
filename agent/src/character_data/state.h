// `character-data.json` in the agent's folder: the upload id of each game
// account's saved-variables file, made once and then reused, and a log of
// what was sent, so that content the server already holds isn't sent again.
// Read whole and rewritten whole, through the one atomic private write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api.h"
#include "clock.h"
#include "errors.h"

namespace agent::character_data {

inline constexpr std::string_view state_file_name = "character-data.json";
// The sent log keeps at most this many records, the oldest going first.
inline constexpr std::size_t max_sent = 1000;

// One record of the sent log: what the server answered for an upload.
struct Sent {
  std::string server;  // the API's base address, as api::Server holds it
  std::string user;    // the signed-in user's id
  std::string file_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t at = 0;  // Unix seconds when the upload was noted
  bool operator==(const Sent&) const = default;
};

// Why the file can't be read or written; each kind names the path concerned.
class StateError : public errors::OneOf<errors::Io, errors::Unreadable> {
 public:
  using Io = errors::Io;
  // The file isn't JSON of the expected shape.
  using Json = errors::Unreadable;
  using OneOf::OneOf;

  // "{path}: {error}", or "{path} can't be read ({why}): remove it, and the
  // files are sent again".
  std::string display() const;
};

struct State {
  // Game account folder name -> upload id of that account's file.
  std::map<std::string, std::string> ids;
  // Oldest first; at most one record per (server, user, file id).
  std::vector<Sent> sent;

  bool operator==(const State&) const = default;

  // The file in the agent's folder; an empty state when there is none.
  [[nodiscard]] static std::expected<State, StateError> load(const std::filesystem::path& folder);
  // Creates the folder (mode 0700) when needed and replaces the file.
  [[nodiscard]] std::expected<void, StateError> save(const std::filesystem::path& folder) const;

  // The account's id, made and kept in this state when it has none; the
  // random source's error leaves the state as it was.
  [[nodiscard]] std::expected<std::string, std::error_code> id(const std::string& account);
  // The account's id from the file, made and saved first when it has none, so
  // that nothing is ever sent under an id the file doesn't hold.
  [[nodiscard]] static std::expected<std::string, StateError> id_in(const std::filesystem::path& folder,
                                                                    const std::string& account);

  // Replaces any record of the same server, user and file id with this one,
  // put last, and keeps the newest max_sent records.
  void record(Sent sent);
  // The record of an upload the server stored, noted at `now`.
  static Sent stored(std::string_view server, std::string_view user, const api::CharacterDataStored& answer,
                     clock::System::time_point now = clock::System::now());
  // Loads the file, records and saves it.
  [[nodiscard]] static std::expected<void, StateError> note_in(const std::filesystem::path& folder, Sent sent);

  // The first record of this server, user and file id, if any.
  const Sent* find(std::string_view server, std::string_view user, std::string_view file_id) const;
};

// The file's text: two-space indent, keys in their order, a final newline.
// Fails only on text that isn't UTF-8.
[[nodiscard]] std::expected<std::string, std::string> state_text(const State& state);
// Reads the file's text; the error says what is wrong and where.
[[nodiscard]] std::expected<State, std::string> read_state(std::string_view text);

// A new random upload id: a version-4 UUID in lowercase 8-4-4-4-12 form.
[[nodiscard]] std::expected<std::string, std::error_code> new_id();

}  // namespace agent::character_data
