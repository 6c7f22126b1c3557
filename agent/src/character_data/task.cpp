/*
 * Carries out one upload. It reads the file up to a size cap, hashes it with SHA-256, compresses
 * it with zlib into a gzip stream and PUTs it. Each stage's result becomes one Outcome. Task::run
 * checks the file's stat again after reading, and consults the state file's sent log and the last
 * refused digest before sending. A stored upload is then recorded in the state file.
 */
#include "character_data/task.h"

#include <climits>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include "character_data/state.h"
#include "state_file.h"

namespace agent::character_data {

namespace {

// The level the server expects to be cheap to undo and the record small.
constexpr int gzip_level = 6;

// With max_file_size at 8 MiB this reads "over 8 MB".
std::string too_large() { return fmt::format("over {} MB", max_file_size / (1024 * 1024)); }

}  // namespace

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
  auto bytes = state_file::read_file(path, max_file_size);
  if (!bytes) {
    // read_file reports a file past the cap as file_too_large, given here as the size message.
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(too_large());
    return std::unexpected(errors::system_text(bytes.error()));
  }
  // No bytes at all means the file wasn't there, reported as a missing file.
  if (!*bytes) return std::unexpected(errors::system_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  return std::move(**bytes);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::string, std::string> gzip(std::string_view content) {
  // avail_in and avail_out are uInt; capping the input at half their range keeps both it and
  // deflateBound's slightly larger size within them.
  if (content.size() > UINT_MAX / 2) return std::unexpected(std::string("too large to compress"));
  z_stream z{};
  // 16 more window bits ask zlib for the gzip wrapper.
  if (int status = deflateInit2(&z, gzip_level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); status != Z_OK) {
    return std::unexpected(fmt::format("zlib can't start ({})", zError(status)));
  }
  // deflateBound sizes the buffer for the worst case, so one Z_FINISH call is expected to end the
  // stream; any other status is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
  // zlib's next_in isn't const, but deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  // Taken before deflateEnd, which frees the stream whatever the status.
  const auto written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::unexpected(fmt::format("zlib stopped ({})", zError(status)));
  out.resize(written);
  return out;
}

api::CharacterDataPut send(const api::Server& server, std::string_view token, std::string_view file_id,
                           std::string_view content) {
  auto compressed = gzip(content);
  if (!compressed) {
    return api::CharacterDataPut{
        api::CharacterDataPut::Kind::Failed, std::nullopt, 0,
        api::ApiError::refused(server.base(), 0, fmt::format("couldn't compress the file: {}", compressed.error()))};
  }
  return server.put_character_data(token, file_id, *compressed);
}

Outcome Task::run() && {
  auto content = read(path);
  if (!content) return Outcome::Failed{fmt::format("couldn't read a character data file: {}", content.error())};
  // A file the game is still writing is left for the next look.
  if (auto after = character_data::stat(path); after != stat) return Outcome::Changed{after};
  const auto digest = sha256_hex(*content);

  auto state = State::load(folder);
  if (!state) return Outcome::Failed{state.error().display()};
  // A record for this server, user and id with the same digest means the server already holds this
  // exact content; an account without an id can't have a record.
  if (auto id = state->ids.find(account); id != state->ids.end()) {
    const auto* sent = state->find(server.base(), user, id->second);
    if (sent && sent->sha256 == digest) return Outcome::AlreadySent{};
  }
  // Content refused before is not offered again until it changes.
  if (refused == digest) return Outcome::AlreadySent{};

  // id_in reloads the file, so the id is saved before any send uses it.
  auto id = State::id_in(folder, account);
  if (!id) return Outcome::Failed{fmt::format("couldn't keep an account file's id: {}", id.error().display())};

  auto put = send(server, token, *id, *content);
  switch (put.kind) {
    case api::CharacterDataPut::Kind::Stored: {
      Outcome::Sent sent{*id, *put.stored, std::nullopt};
      auto noted = State::note_in(folder, State::stored(server.base(), user, *put.stored));
      // A failed note doesn't undo the upload: the outcome stays Sent and carries the reason.
      if (!noted) sent.noting_failure = noted.error().display();
      return sent;
    }
    case api::CharacterDataPut::Kind::Busy: return Outcome::RateLimited{std::chrono::seconds(put.wait_seconds)};
    case api::CharacterDataPut::Kind::Failed: break;
  }
  const auto& error = *put.error;
  switch (error.kind) {
    case api::ApiError::Kind::Failed: return Outcome::NotSent{error.text};
    case api::ApiError::Kind::SignedOut: return Outcome::SignedOut{};
    case api::ApiError::Kind::Refused: break;
  }
  // The digest goes back with the outcome so the same content can be skipped next time.
  return Outcome::Refused{digest, error.detail};
}

}  // namespace agent::character_data
