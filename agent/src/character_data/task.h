// One upload of an account's saved-variables file, run on a thread of its
// own: read the file whole, skip content the server already holds or
// refused, give the account its upload id, compress and PUT it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "character_data/files.h"
#include "errors.h"

namespace agent::character_data {

// The largest file sent; a larger one is refused before it is read.
inline constexpr std::size_t max_file_size = 8 * 1024 * 1024;

// The file's bytes, at most max_file_size of them; the error says why not
// ("over 8 MB" for a larger file, or one that grows past that while read).
[[nodiscard]] std::expected<std::string, std::string> read(const std::filesystem::path& path);

// The SHA-256 digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The bytes as one gzip stream, deflated at level 6.
[[nodiscard]] std::expected<std::string, std::string> gzip(std::string_view content);

// Compresses the content and PUTs it under the file id. Content that can't be
// compressed counts as refused (status 0), so it isn't tried again unchanged.
api::CharacterDataPut send(const api::Server& server, std::string_view token, std::string_view file_id,
                           std::string_view content);

// What an upload ended with.
namespace outcome {
// The file, the state file or the id couldn't be had, or the thread ended
// abnormally.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
// The file's stat after reading differs from the one the upload started with.
struct Changed {
  std::optional<Stat> stat;
  bool operator==(const Changed&) const = default;
};
// The server holds this content under this id, or refused it before.
struct AlreadySent {
  bool operator==(const AlreadySent&) const = default;
};
struct Sent {
  std::string file_id;  // the id it was sent under
  api::CharacterDataStored answer;
  std::optional<std::string> noting_failure;  // why it couldn't be noted in the state file
  bool operator==(const Sent&) const = default;
};
// Too many uploads: the server's wait.
struct RateLimited {
  std::chrono::seconds wait{0};
  bool operator==(const RateLimited&) const = default;
};
// No answer, or a server error: worth trying again.
struct NotSent {
  std::string text;
  bool operator==(const NotSent&) const = default;
};
struct Refused {
  std::string digest;
  std::string detail;
  bool operator==(const Refused&) const = default;
};
// The server no longer accepts the sign-in.
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
}  // namespace outcome

class Outcome : public errors::OneOf<outcome::Failed, outcome::Changed, outcome::AlreadySent, outcome::Sent,
                                     outcome::RateLimited, outcome::NotSent, outcome::Refused, outcome::SignedOut> {
 public:
  using Failed = outcome::Failed;
  using Changed = outcome::Changed;
  using AlreadySent = outcome::AlreadySent;
  using Sent = outcome::Sent;
  using RateLimited = outcome::RateLimited;
  using NotSent = outcome::NotSent;
  using Refused = outcome::Refused;
  using SignedOut = outcome::SignedOut;
  using OneOf::OneOf;
};

// Everything one upload needs, owned by its thread.
struct Task {
  std::filesystem::path folder;  // the agent's folder, holding character-data.json
  api::Server server;            // shares the service's HTTP client
  std::string token;
  std::string user;
  std::string account;
  std::filesystem::path path;
  std::optional<std::string> refused;  // the digest of content the server refused
  std::optional<Stat> stat;            // the file as the watcher last saw it

  Outcome run() &&;
};

}  // namespace agent::character_data
