// The agent's folder, the one way its state files are written (atomically,
// mode 0600), and the stored sign-in: one file per server in that folder.
// The command-line program shares the folder, the files and their names.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "api_user.h"
#include "errors.h"

namespace agent::credentials {

// The environment variable that moves the agent's folder (to its "agent"
// subfolder) when set and not empty.
inline constexpr std::string_view config_dir_env = "MORVISH_CONFIG_DIR";

namespace error_kinds {
// The address (as given) is not an http or https address with a host.
struct BadServer {
  std::string server;
  bool operator==(const BadServer&) const = default;
};
// The file under this server's name belongs to another server.
struct OtherServer {
  std::filesystem::path path;
  std::string stored;  // as stored in the file
  std::string asked;   // normalised
  bool operator==(const OtherServer&) const = default;
};
}  // namespace error_kinds

// Unreadable's message never quotes the file's text.
class CredentialsError
    : public errors::OneOf<errors::NoConfigFolder, errors::Encode, error_kinds::BadServer, errors::Io,
                           error_kinds::OtherServer, errors::Unreadable> {
 public:
  using NoConfigFolder = errors::NoConfigFolder;
  using Encode = errors::Encode;
  using BadServer = error_kinds::BadServer;
  using Io = errors::Io;
  using OtherServer = error_kinds::OtherServer;
  using Unreadable = errors::Unreadable;
  using OneOf::OneOf;

  std::string display() const;
};

// A path and the I/O error met there.
struct PathError {
  std::filesystem::path path;
  std::error_code error;
  bool operator==(const PathError&) const = default;
};

// ---- The agent's folder ----------------------------------------------------

// MORVISH_CONFIG_DIR/agent when that is set and not empty (used unchanged),
// else HOME (or the user database's home) joined with
// "Library/Application Support/morvish/agent". Reads the environment on
// every call and creates nothing.
std::expected<std::filesystem::path, CredentialsError> dir();

// Creates the folder and any missing parents, then sets the folder itself
// (not the parents it made) to mode 0700; an existing folder is no error.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& folder);

// Sets the parent of the agent's folder (the "morvish" product folder) to
// mode 0700, unless MORVISH_CONFIG_DIR is in force or there is no parent.
// Never creates it: a missing parent is a not-found error for its path.
std::expected<void, PathError> private_morvish_dir(const std::filesystem::path& agent_folder);

// ---- The atomic private write ----------------------------------------------

// Every call of write_private takes the next value for its temporary name;
// the process id keeps other programs writing the same folder apart.
inline std::atomic<std::uint64_t> NEXT{0};

// Where write_private puts the new content before the rename: the target's
// path with ".{pid}-{n}.tmp" appended.
std::filesystem::path temp_path(const std::filesystem::path& target, std::uint64_t n);

// Replaces the whole file at path with bytes, atomically (either the old or
// the whole new content is ever on disk), creating it with mode 0600. The
// folder must exist. The error is that of the step that failed; the
// temporary file is removed then.
std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Reads a state file whole. None when it doesn't exist; content that is not
// valid UTF-8 is an error (illegal byte sequence).
std::expected<std::optional<std::string>, std::error_code> read_text(const std::filesystem::path& path);

// ---- The stored sign-in ----------------------------------------------------

// The sign-in for one server. The token is a secret: nothing here formats,
// logs or prints it; only the sign-in file holds it, as the command-line
// program reads it too.
struct Credentials {
  std::string server;
  std::string token;
  api::User user;
  std::string device_name;
  std::int64_t created_at = 0;  // Unix seconds

  bool operator==(const Credentials&) const = default;
};

// The sign-in file's name for a server address: scheme_host_port.json, or
// scheme_host_port_path.json when the address has a path.
std::expected<std::string, CredentialsError> file_name(std::string_view server);

// The address as given, between double quotes with quotes, backslashes and
// unprintable characters escaped, to show on one line.
std::string quoted_address(std::string_view text);

// Writes the sign-in file for the record's own server into the folder (made
// private, with its parents, when missing). Gives the file's path.
std::expected<std::filesystem::path, CredentialsError> save_to(const std::filesystem::path& folder,
                                                              const Credentials& credentials);

// The sign-in stored for the server, or none when its file doesn't exist.
std::expected<std::optional<Credentials>, CredentialsError> load_from(const std::filesystem::path& folder,
                                                                     std::string_view server);

// Removes the server's sign-in file: whether there was one.
std::expected<bool, CredentialsError> delete_from(const std::filesystem::path& folder,
                                                  std::string_view server);

}  // namespace agent::credentials
