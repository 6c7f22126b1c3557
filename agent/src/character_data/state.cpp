/*
 * Reads and writes the agent's character-data state as JSON: an object with an "ids" map from
 * account to upload id and a "sent" list of upload records. load and save wrap read_state and
 * state_text with the state_file helpers. id_in and note_in each load the file afresh, change it
 * and save it whole. record keeps the sent log to one entry per server, user and file id, capped
 * at max_sent, and new_id makes the random ids.
 */
#include "character_data/state.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "json_io.h"
#include "state_file.h"
#include "text.h"

namespace agent::character_data {

namespace {

using json_io::Json;

std::filesystem::path file_of(const std::filesystem::path& folder) { return folder / state_file_name; }

// Every field must be present and of its type; the first missing or mistyped one ends the read
// with json_io's message for it.
std::expected<Sent, std::string> sent_of(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("should be an object"));
  Sent s;
  // Each pair ties a key to the member it fills, so the four text fields share one read loop.
  for (auto [key, into] :
       {std::pair{"server", &s.server}, {"user", &s.user}, {"file_id", &s.file_id}, {"sha256", &s.sha256}}) {
    auto text = json_io::get_string(j, key);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }
  for (auto [key, into] : {std::pair{"size", &s.size}, {"at", &s.at}}) {
    auto number = json_io::get_u64(j, key);
    if (!number) return std::unexpected(number.error());
    *into = *number;
  }
  return s;
}

}  // namespace

std::string StateError::display() const {
  // StateError has only these two kinds, so anything that isn't Io is Json.
  if (const auto* io = get_if<Io>()) {
    return fmt::format("{}: {}", text::path_text(io->path), errors::system_text(io->error));
  }
  const auto& json = *get_if<Json>();
  return fmt::format("{} can't be read ({}): remove it, and the files are sent again", text::path_text(json.path),
                     json.message);
}

std::expected<State, std::string> read_state(std::string_view text) {
  auto parsed = json_io::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("the file should hold an object"));

  State state;
  // A missing "ids" or "sent" key leaves that part empty, so {} reads as an empty state.
  if (auto ids = parsed->find("ids"); ids != parsed->end()) {
    if (!ids->is_object()) return std::unexpected(std::string("\"ids\" should be an object"));
    for (const auto& [account, id] : ids->items()) {
      if (!id.is_string())
        return std::unexpected(fmt::format("the id of {} should be a string", text::quoted(account)));
      state.ids.emplace(account, id.get<std::string>());
    }
  }
  if (auto sent = parsed->find("sent"); sent != parsed->end()) {
    if (!sent->is_array()) return std::unexpected(std::string("\"sent\" should be a list"));
    for (std::size_t i = 0; i < sent->size(); ++i) {
      auto record = sent_of((*sent)[i]);
      // Records are numbered from 1 in the message, so a bad third entry reads as "record 3 of
      // "sent": ...".
      if (!record) return std::unexpected(fmt::format("record {} of \"sent\": {}", i + 1, record.error()));
      state.sent.push_back(std::move(*record));
    }
  }
  return state;
}

std::expected<std::string, std::string> state_text(const State& state) {
  Json ids = Json::object();
  for (const auto& [account, id] : state.ids) ids[account] = id;
  Json sent = Json::array();
  for (const auto& s : state.sent) {
    sent.push_back(Json{{"server", s.server},
                        {"user", s.user},
                        {"file_id", s.file_id},
                        {"sha256", s.sha256},
                        {"size", s.size},
                        {"at", s.at}});
  }
  Json document = Json::object();
  document["ids"] = std::move(ids);
  document["sent"] = std::move(sent);
  return json_io::dump_pretty(document);
}

std::expected<State, StateError> State::load(const std::filesystem::path& folder) {
  const auto path = file_of(folder);
  auto text = state_file::read_text(path);
  if (!text) return std::unexpected(StateError::Io{path, text.error()});
  // The outer check is the read failing; an empty optional means there is no file, which gives an
  // empty state rather than an error.
  if (!*text) return State{};
  auto state = read_state(**text);
  if (!state) return std::unexpected(StateError::Json{path, state.error()});
  return std::move(*state);
}

std::expected<void, StateError> State::save(const std::filesystem::path& folder) const {
  if (auto made = state_file::create_private_dir(folder); !made) {
    return std::unexpected(StateError::Io{folder, made.error()});
  }
  const auto path = file_of(folder);
  auto bytes = state_text(*this);
  // state_text fails only on text that isn't UTF-8, reported as an illegal byte sequence against
  // the file's path.
  if (!bytes) return std::unexpected(StateError::Io{path, std::make_error_code(std::errc::illegal_byte_sequence)});
  if (auto written = state_file::write_atomic(path, *bytes); !written) {
    return std::unexpected(StateError::Io{path, written.error()});
  }
  return {};
}

std::expected<std::string, std::error_code> State::id(const std::string& account) {
  // An existing id is returned unchanged; ids is only ever added to here.
  if (auto it = ids.find(account); it != ids.end()) return it->second;
  auto made = new_id();
  if (!made) return std::unexpected(made.error());
  ids.emplace(account, *made);
  return *made;
}

std::expected<std::string, StateError> State::id_in(const std::filesystem::path& folder, const std::string& account) {
  auto state = load(folder);
  if (!state) return std::unexpected(state.error());
  // An id already in the file is returned without rewriting it; only a new one costs a save.
  if (auto it = state->ids.find(account); it != state->ids.end()) return it->second;
  auto made = state->id(account);
  if (!made) return std::unexpected(StateError::Io{file_of(folder), made.error()});
  // The id is returned only once it is saved; a failed save returns that error, and the id just
  // made is dropped with the state.
  if (auto saved = state->save(folder); !saved) return std::unexpected(saved.error());
  return *made;
}

void State::record(Sent record) {
  // Removing the earlier record before appending moves a resent file to the end, so the log stays
  // ordered by when each record was last noted.
  std::erase_if(sent, [&](const Sent& s) {
    return s.server == record.server && s.user == record.user && s.file_id == record.file_id;
  });
  sent.push_back(std::move(record));
  // Example: with 1000 records and a new key, the size becomes 1001 and the first record is
  // erased; a replaced key keeps the size unchanged.
  if (sent.size() > max_sent)
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(sent.size() - max_sent));
}

Sent State::stored(std::string_view server, std::string_view user, const api::CharacterDataStored& answer,
                   clock::System::time_point now) {
  // at is the noting time in Unix seconds, cast to unsigned for the record.
  return Sent{std::string(server), std::string(user), answer.file_id,
              answer.sha256,       answer.size,       static_cast<std::uint64_t>(clock::unix_seconds(now))};
}

std::expected<void, StateError> State::note_in(const std::filesystem::path& folder, Sent record) {
  auto state = load(folder);
  if (!state) return std::unexpected(state.error());
  state->record(std::move(record));
  return state->save(folder);
}

const Sent* State::find(std::string_view server, std::string_view user, std::string_view file_id) const {
  // A linear search; record keeps each key once, so the first match is the only one.
  auto it = std::find_if(sent.begin(), sent.end(),
                         [&](const Sent& s) { return s.server == server && s.user == user && s.file_id == file_id; });
  return it == sent.end() ? nullptr : &*it;
}

std::expected<std::string, std::error_code> new_id() {
  // libsodium reads the system's random source (getrandom here); it can only
  // fail to start.
  if (sodium_init() < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Keeps the low four bits and sets the high four to 0100, e.g. 0xA7 becomes 0x47, so the 13th
  // hex digit is always 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps six bits and sets the top two to 10, e.g. 0xF3 becomes 0xB3, so the 17th hex digit is 8,
  // 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  // The 16 bytes give 32 hex digits, split 8, 4, 4, 4 and 12 by hyphens.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace agent::character_data
