/*
 * Reads, writes and deletes the stored sign-in files, one per server, each named from a parsed
 * form of its address so that different spellings of one address share a file. file_name is the
 * hub: save_to, load_from and delete_from all derive their path from it. load_from also checks
 * that the record inside maps back to the same name. parse_uri and its character checks accept
 * only addresses with an authority, and display() turns each error kind into the text the user
 * sees.
 */
#include "credentials.h"

#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>

#include "api.h"
#include "errors.h"
#include "http.h"
#include "json_io.h"
#include "state_file.h"
#include "text.h"

namespace agent::credentials {
namespace fs = std::filesystem;

// ---- Errors ---------------------------------------------------------------

std::string CredentialsError::display() const {
  // Each branch matches one kind of the variant; the final else covers the one kind left,
  // Unreadable.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoConfigFolder>) {
          return fmt::format("no config folder on this system: set {}", state_file::config_dir_env);
        } else if constexpr (std::is_same_v<T, Encode>) {
          return fmt::format("can't write the sign-in: {}", e.message);
        } else if constexpr (std::is_same_v<T, BadServer>) {
          return fmt::format("{} isn't a server address (like http://127.0.0.1:4748)", quoted_address(e.server));
        } else if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("{}: {}", text::path_text(e.path), errors::system_text(e.error));
        } else if constexpr (std::is_same_v<T, OtherServer>) {
          return fmt::format("{} is the sign-in for {}, not {}: run morvish-agent login", text::path_text(e.path),
                             http::shown_address(e.stored), http::shown_address(e.asked));
        } else {
          return fmt::format("{} isn't a sign-in this agent can read ({}): run morvish-agent login",
                             text::path_text(e.path), e.message);
        }
      },
      kind());
}

std::expected<fs::path, CredentialsError> dir() {
  auto folder = state_file::agent_folder();
  if (!folder) return std::unexpected(CredentialsError::NoConfigFolder{});
  return *folder;
}

// ---- The stored sign-in ----------------------------------------------------

namespace {

// The API client's rule, on the address with invalid bytes replaced, so an
// address names one sign-in however it was typed.
std::string normalize(std::string_view address) { return api::normalize(text::lossy_utf8(address)); }

// ASCII-only tests that ignore the locale, so any byte of 0x80 or above is never a letter or digit
// here.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}

// Whether text is made only of the characters allowed in one URI part (RFC
// 3986, with the non-ASCII letters of RFC 3987): unreserved, percent-escapes,
// sub-delims and the extra characters given. Blanks and controls never are.
bool only_uri_chars(std::string_view part, std::string_view extra) {
  // i moves by hand: a byte of 0x80 or above starts a whole code point that next_char consumes,
  // advancing i past it.
  for (std::size_t i = 0; i < part.size();) {
    char c = part[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t cp = text::next_char(part, i);
      if (text::is_white(cp) || text::is_unprintable(cp)) return false;
      continue;
    }
    if (c == '%') {
      // A '%' needs two hex digits after it, so "%4" or a trailing "%" fails.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) return false;
      i += 3;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

// Filled by parse_uri. path keeps its leading '/' or is empty, and port stays unset when the
// address gives no digits for it.
struct Uri {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  // Whether each part is there, even empty.
  bool user_info = false;
  bool query = false;
  bool fragment = false;
};

// A URI with an authority: scheme "://" [userinfo "@"] host [":" port]
// path ["?" query] ["#" fragment]. None for anything else.
std::optional<Uri> parse_uri(std::string_view s) {
  // Checked first so that the byte-wise scans below and next_char only ever see valid UTF-8.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  Uri uri;
  uri.scheme = std::string(s.substr(0, colon));
  for (char c : uri.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority
  rest.remove_prefix(2);

  // The fragment is cut off before the query, so a '?' inside the fragment isn't taken as the
  // start of a query. Each part cut off is checked, then only its presence is kept.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!only_uri_chars(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
    uri.fragment = true;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    if (!only_uri_chars(rest.substr(q + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, q);
    uri.query = true;
  }
  // Everything before the first '/' is the authority. For "h:80/x", the authority is "h:80" and
  // the path is "/x".
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!only_uri_chars(path, ":@/")) return std::nullopt;
  uri.path = std::string(path);

  // The last '@' ends the user-info. The user-info may hold ':' but not '@', so "a@b@h" fails the
  // check.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!only_uri_chars(authority.substr(0, at), ":")) return std::nullopt;
    authority.remove_prefix(at + 1);
    uri.user_info = true;
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed literal keeps its brackets in host, allows ':' inside them, and may be followed
  // only by ":port" or nothing.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (!only_uri_chars(host.substr(1, host.size() - 2), ":")) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Otherwise the last ':' splits off the port, and since host may not hold ':',
    // "example.com:8080" gives host "example.com" and port "8080".
    if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!only_uri_chars(host, "")) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  uri.host = std::string(host);
  // A bare trailing ':' leaves port unset. The check on each digit stops the value before it can
  // overflow, so "65536" fails on its last digit.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    uri.port = static_cast<std::uint16_t>(value);
  }
  return uri;
}

// Every character but ASCII letters, digits, '.' and '-' becomes one '_'.
std::string file_safe(std::string_view s) {
  // next_char consumes a whole multibyte character, so one non-ASCII character becomes a single
  // '_', not one per byte.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (is_alpha(c) || is_digit(c) || c == '.' || c == '-') {
      out += c;
      ++i;
    } else {
      text::next_char(s, i);
      out += '_';
    }
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The reader's error for a declared key given twice, or none.
std::optional<std::string> declared_duplicate(const std::vector<std::string>& duplicates) {
  // The parser reports duplicate keys as JSON pointers. Only these keys are errors; a duplicate of
  // any other key is ignored. "/user/id" is reported as `id`.
  static constexpr std::string_view declared[] = {
      "/server", "/token", "/user", "/device_name", "/created_at", "/user/id", "/user/display_name"};
  for (const auto& pointer : duplicates) {
    for (auto key : declared) {
      if (pointer == key) return fmt::format("duplicate field `{}`", pointer.substr(pointer.rfind('/') + 1));
    }
  }
  return std::nullopt;
}

// The checks run in this order, so the first missing or ill-typed field is the one reported.
// Errors inside the user object carry a "user: " prefix.
[[nodiscard]] std::expected<Credentials, std::string> read_record(std::string_view text) {
  auto parsed = json_io::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto duplicate = declared_duplicate(parsed->duplicates)) return std::unexpected(*duplicate);
  const json_io::Json& root = parsed->value;
  if (!root.is_object()) return std::unexpected(std::string("expected a JSON object"));

  Credentials out;
  auto server = json_io::get_string(root, "server");
  if (!server) return std::unexpected(server.error());
  auto token = json_io::get_string(root, "token");
  if (!token) return std::unexpected(token.error());
  auto user_it = root.find("user");
  if (user_it == root.end()) return std::unexpected(std::string("missing \"user\""));
  if (!user_it->is_object()) return std::unexpected(std::string("\"user\" should be an object"));
  auto id = json_io::get_string(*user_it, "id");
  if (!id) return std::unexpected("user: " + id.error());
  auto display_name = json_io::get_string(*user_it, "display_name");
  if (!display_name) return std::unexpected("user: " + display_name.error());
  auto device_name = json_io::get_string(root, "device_name");
  if (!device_name) return std::unexpected(device_name.error());
  auto created_at = json_io::get_i64(root, "created_at");
  if (!created_at) return std::unexpected(created_at.error());

  out.server = std::move(*server);
  out.token = std::move(*token);
  out.user = api::User{std::move(*id), std::move(*display_name)};
  out.device_name = std::move(*device_name);
  out.created_at = *created_at;
  return out;
}

}  // namespace

// Formats only the shown form of the address, so user-info never reaches the message.
std::string quoted_address(std::string_view given) { return text::quoted(http::shown_address(given)); }

std::expected<std::string, CredentialsError> file_name(std::string_view server) {
  auto bad = [&] { return std::unexpected(CredentialsError::BadServer{std::string(server)}); };
  if (!text::is_valid_utf8(server)) return bad();
  auto uri = parse_uri(normalize(server));
  if (!uri) return bad();
  std::string scheme = ascii_lower(uri->scheme);
  std::uint16_t port;
  // Only http and https get a default port; any other scheme is a BadServer.
  if (scheme == "https") port = uri->port.value_or(443);
  else if (scheme == "http") port = uri->port.value_or(80);
  else return bad();

  std::string host = file_safe(ascii_lower(uri->host));
  // Leading and trailing slashes are stripped, so a path of only slashes counts as no path and
  // takes the shorter name form.
  std::string_view path = uri->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return fmt::format("{}_{}_{}.json", scheme, host, port);
  return fmt::format("{}_{}_{}_{}.json", scheme, host, port, file_safe(path));
}

// True exactly when file_name would produce a sign-in file name for the address.
bool is_server_address(std::string_view address) { return file_name(address).has_value(); }

bool is_processor_address(std::string_view address) {
  if (!text::is_valid_utf8(address)) return false;
  auto uri = parse_uri(normalize(address));
  if (!uri) return false;
  // An absent port compares unequal to 0 and passes, so only an explicit ":0" fails the port test.
  const std::string scheme = ascii_lower(uri->scheme);
  // The upload paths are added after it: a query or a fragment would take
  // them in. A processor admits an upload by its pass, never by a name and a
  // password.
  return (scheme == "http" || scheme == "https") && !uri->user_info && !uri->query && !uri->fragment && uri->port != 0;
}

std::expected<fs::path, CredentialsError> save_to(const fs::path& folder, const Credentials& credentials) {
  // The file name is worked out first, so a bad server address fails before any folder is made.
  // The folder is still created before the field checks below.
  auto name = file_name(credentials.server);
  if (!name) return std::unexpected(name.error());
  if (auto made = state_file::create_private_dir(folder); !made) {
    return std::unexpected(CredentialsError::Io{folder, made.error()});
  }

  // Named by field: the JSON writer's own message would quote bytes of the token.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"server", &credentials.server},
      {"token", &credentials.token},
      {"user.id", &credentials.user.id},
      {"user.display_name", &credentials.user.display_name},
      {"device_name", &credentials.device_name}};
  for (const auto& [field, value] : fields) {
    if (!text::is_valid_utf8(*value)) {
      return std::unexpected(CredentialsError::Encode{fmt::format("`{}` contains invalid UTF-8 characters", field)});
    }
  }

  // created_at is written as a number, matching the get_i64 that read_record uses to read it back.
  json_io::Json record = json_io::Json::object();
  record["server"] = credentials.server;
  record["token"] = credentials.token;
  record["user"] = json_io::Json::object();
  record["user"]["id"] = credentials.user.id;
  record["user"]["display_name"] = credentials.user.display_name;
  record["device_name"] = credentials.device_name;
  record["created_at"] = credentials.created_at;
  auto bytes = json_io::dump_pretty(record);
  if (!bytes) return std::unexpected(CredentialsError::Encode{"the JSON writer refused the record"});

  fs::path path = folder / *name;
  // On a write error the message names the path, not the record's contents.
  if (auto written = state_file::write_atomic(path, *bytes); !written) {
    return std::unexpected(CredentialsError::Io{path, written.error()});
  }
  return path;
}

std::expected<std::optional<Credentials>, CredentialsError> load_from(const fs::path& folder, std::string_view server) {
  auto name = file_name(server);
  if (!name) return std::unexpected(name.error());
  fs::path path = folder / *name;
  // read_text yields no text when the file is absent, which load_from reports as no stored sign-in
  // rather than as an error.
  auto text = state_file::read_text(path);
  if (!text) return std::unexpected(CredentialsError::Io{path, text.error()});
  if (!*text) return std::optional<Credentials>{};

  auto record = read_record(**text);
  if (!record) return std::unexpected(CredentialsError::Unreadable{path, record.error()});
  // The record's own server must map to this same file name. A file written for another server
  // under a clashing name is reported as OtherServer, with the asked address normalized.
  auto stored_name = file_name(record->server);
  if (!stored_name || *stored_name != *name) {
    return std::unexpected(CredentialsError::OtherServer{path, record->server, normalize(server)});
  }
  return std::optional<Credentials>{std::move(*record)};
}

std::expected<bool, CredentialsError> delete_from(const fs::path& folder, std::string_view server) {
  auto name = file_name(server);
  if (!name) return std::unexpected(name.error());
  fs::path path = folder / *name;
  // errno is read right after unlink fails. A missing file means there was no sign-in (false); any
  // other failure is an Io error.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CredentialsError::Io{path, errors::last_error()});
}

}  // namespace agent::credentials
