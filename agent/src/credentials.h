// The stored sign-in: one file per server in the agent's folder. The
// command-line program shares the files and their names.
#pragma once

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
class CredentialsError : public errors::OneOf<errors::NoConfigFolder, errors::Encode, error_kinds::BadServer,
                                              errors::Io, error_kinds::OtherServer, errors::Unreadable> {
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

// The agent's folder (state_file::agent_folder), with this module's error.
[[nodiscard]] std::expected<std::filesystem::path, CredentialsError> dir();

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
[[nodiscard]] std::expected<std::string, CredentialsError> file_name(std::string_view server);

// Whether the address is one file_name takes: http or https with a host,
// once blanks and trailing '/' are off.
bool is_server_address(std::string_view address);

// Whether the address can be the upload processor's: http or https, a host,
// a port from 1 to 65535 when one is given, and a path; no user-info, query
// or fragment. Blanks and trailing '/' as file_name takes them.
bool is_processor_address(std::string_view address);

// The address as given, but for its user-info (http::shown_address), between
// double quotes with quotes, backslashes and unprintable characters escaped,
// to show on one line.
std::string quoted_address(std::string_view text);

// Writes the sign-in file for the record's own server into the folder (made
// private, with its parents, when missing). Gives the file's path.
[[nodiscard]] std::expected<std::filesystem::path, CredentialsError> save_to(const std::filesystem::path& folder,
                                                                             const Credentials& credentials);

// The sign-in stored for the server, or none when its file doesn't exist.
[[nodiscard]] std::expected<std::optional<Credentials>, CredentialsError> load_from(const std::filesystem::path& folder,
                                                                                    std::string_view server);

// Removes the server's sign-in file: whether there was one.
[[nodiscard]] std::expected<bool, CredentialsError> delete_from(const std::filesystem::path& folder,
                                                                std::string_view server);

}  // namespace agent::credentials
