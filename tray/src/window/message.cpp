/*
 * Converts Settings-page messages between JSON text and Message values, and renders them for log
 * lines. One table of names and kinds drives both directions: read_message looks a name up in it,
 * and name_of maps a kind back to its name. field_of decides which of on, id or visibility a kind
 * carries, so reading, writing, comparing and text() agree on which field matters. read_message
 * refuses anything doubtful with a Parse error in its own words: a duplicated kind or field key, a
 * wrong type, or an unknown name. allowed_url checks page addresses against two fixed origins.
 */
#include "window/message.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "text.h"

namespace tray::window {
namespace {

using Kind = Message::Kind;
using agent::json_io::Json;

// The kinds by their names, in the order of Message::Kind.
constexpr std::array<std::pair<std::string_view, Kind>, 29> kinds = {{
    {"ready", Kind::Ready},
    {"signIn", Kind::SignIn},
    {"openApproval", Kind::OpenApproval},
    {"cancelSignIn", Kind::CancelSignIn},
    {"signOut", Kind::SignOut},
    {"changeFolder", Kind::ChangeFolder},
    {"findAutomatically", Kind::FindAutomatically},
    {"lookAgain", Kind::LookAgain},
    {"installAddon", Kind::InstallAddon},
    {"declineAddon", Kind::DeclineAddon},
    {"setArchiving", Kind::SetArchiving},
    {"setStartAtLogin", Kind::SetStartAtLogin},
    {"setSetupCheck", Kind::SetSetupCheck},
    {"setCharacterData", Kind::SetCharacterData},
    {"openLiveSession", Kind::OpenLiveSession},
    {"chooseLogs", Kind::ChooseLogs},
    {"toggleLog", Kind::ToggleLog},
    {"tickAll", Kind::TickAll},
    {"tickNone", Kind::TickNone},
    {"setVisibility", Kind::SetVisibility},
    {"uploadLogs", Kind::UploadLogs},
    {"cancelUpload", Kind::CancelUpload},
    {"carryOn", Kind::CarryOn},
    {"startAfresh", Kind::StartAfresh},
    {"openUploadSession", Kind::OpenUploadSession},
    {"setAutoUpdate", Kind::SetAutoUpdate},
    {"checkForUpdates", Kind::CheckForUpdates},
    {"installUpdate", Kind::InstallUpdate},
    {"close", Kind::Close},
}};

// The field a kind carries, if any.
std::string_view field_of(Kind kind) {
  // Kinds not listed carry no field; text(), operator==, read_message and to_json all test for the
  // empty result to skip field handling.
  switch (kind) {
    case Kind::SetArchiving:
    case Kind::SetStartAtLogin:
    case Kind::SetSetupCheck:
    case Kind::SetCharacterData:
    case Kind::SetAutoUpdate: return "on";
    case Kind::ToggleLog: return "id";
    case Kind::SetVisibility: return "visibility";
    default: return {};
  }
}

// The kind's name as JSON writes it.
std::string_view name_of(Kind kind) {
  // A linear search of the table; a kind missing from it would give an empty name.
  for (const auto& [name, k] : kinds) {
    if (k == kind) return name;
  }
  return {};
}

// The lowercase words read_message accepts for visibility; text() capitalizes the first letter for
// log lines.
std::string_view who_name(Who who) {
  switch (who) {
    case Who::Party: return "party";
    case Who::Private: return "private";
    case Who::Public: return "public";
  }
  return {};
}

// The text between double quotes, with backslash escapes for double quotes,
// backslashes and control characters, as a log line shows a message's id.
std::string quoted_text(std::string_view text) {
  // The bytes are first made valid UTF-8, then walked one character at a time. next_char advances
  // i past the character, and start keeps where it began, so ordinary characters are copied as
  // their original bytes.
  const std::string utf8 = agent::text::lossy_utf8(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const char32_t c = agent::text::next_char(utf8, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(utf8, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

bool given_twice(const agent::json_io::Parsed& parsed, std::string_view key) {
  // Only a top-level key is checked: "kind" becomes the pointer "/kind", which is matched against
  // the pointers the parser recorded for keys it saw more than once.
  const std::string pointer = "/" + agent::json_io::pointer_token(key);
  for (const auto& d : parsed.duplicates) {
    if (d == pointer) return true;
  }
  return false;
}

}  // namespace

bool Message::operator==(const Message& other) const {
  if (kind != other.kind) return false;
  const std::string_view field = field_of(kind);
  // Fields that belong to other kinds are ignored, so two SetArchiving messages with on=true are
  // equal whatever their id strings hold.
  if (field == "on") return on == other.on;
  if (field == "id") return id == other.id;
  if (field == "visibility") return visibility == other.visibility;
  return true;
}

std::string Message::text() const {
  const std::string_view name = name_of(kind);
  std::string out(name);
  // The first letter is capitalized by shifting an ASCII lowercase letter, and every name in the
  // table starts with one: "setArchiving" becomes "SetArchiving".
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  const std::string_view field = field_of(kind);
  if (field.empty()) return out;
  std::string value;
  if (field == "on") {
    value = on ? "true" : "false";
  } else if (field == "id") {
    value = quoted_text(id);
  } else {
    value = who_name(visibility);
    value[0] = static_cast<char>(value[0] - 'a' + 'A');
  }
  // Braces are doubled to be literal in fmt. SetVisibility with Public gives "SetVisibility {
  // visibility: Public }".
  return fmt::format("{} {{ {}: {} }}", out, field, value);
}

std::string MessageError::display() const {
  // A 300-byte message reads "a message of 300 bytes (at most 256)"; any error that isn't TooLong
  // is a Parse error.
  if (const auto* e = get_if<TooLong>())
    return fmt::format("a message of {} bytes (at most {})", e->size, message_limit);
  return fmt::format("not a message: {}", std::get<Parse>(kind()).error);
}

std::expected<Message, MessageError> read_message(std::string_view text) {
  auto fail = [](std::string error) { return std::unexpected(MessageError{MessageError::Parse{std::move(error)}}); };
  // The JSON reader refuses both as well; a message's refusal has words of
  // its own.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark before the object");
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in the message");
  // On success the result holds the value together with the list of duplicated keys that
  // given_twice consults.
  auto parsed = agent::json_io::parse(text);
  if (!parsed) return fail(parsed.error());
  const Json& json = parsed->value;
  if (!json.is_object()) return fail("a message is a JSON object");
  auto kind_member = json.find("kind");
  if (kind_member == json.end()) return fail("missing field `kind`");
  if (!kind_member->is_string()) return fail("`kind` should be a string");
  if (given_twice(*parsed, "kind")) return fail("duplicate field `kind`");
  const std::string name = kind_member->get<std::string>();

  Message message;
  bool known = false;
  // The name must match a table entry exactly, letter case included, so "SignIn" is refused as an
  // unknown variant.
  for (const auto& [text_name, kind] : kinds) {
    if (text_name == name) {
      message.kind = kind;
      known = true;
    }
  }
  if (!known) return fail(fmt::format("unknown variant `{}`", name));

  const std::string_view field = field_of(message.kind);
  // Kinds without a field are finished here; any field keys sent with them are ignored.
  if (field.empty()) return message;
  auto member = json.find(std::string(field));
  if (member == json.end()) return fail(fmt::format("missing field `{}`", field));
  if (given_twice(*parsed, field)) return fail(fmt::format("duplicate field `{}`", field));
  if (field == "on") {
    if (!member->is_boolean()) return fail("`on` should be true or false");
    message.on = member->get<bool>();
  } else if (field == "id") {
    if (!member->is_string()) return fail("`id` should be a string");
    message.id = member->get<std::string>();
  } else {
    // A visibility that isn't a string is read as the empty string, so it falls through to the
    // same refusal as an unknown word.
    const std::string who = member->is_string() ? member->get<std::string>() : std::string();
    if (who == "party") {
      message.visibility = Who::Party;
    } else if (who == "private") {
      message.visibility = Who::Private;
    } else if (who == "public") {
      message.visibility = Who::Public;
    } else {
      return fail("`visibility` should be \"party\", \"private\" or \"public\"");
    }
  }
  return message;
}

void to_json(Json& json, const Message& message) {
  json = Json::object();
  // Only the kind's own field is written, so a Close message gives just {"kind":"close"}.
  json["kind"] = name_of(message.kind);
  const std::string_view field = field_of(message.kind);
  if (field == "on") {
    json["on"] = message.on;
  } else if (field == "id") {
    // The id goes through lossy_utf8, the same conversion quoted_text applies.
    json["id"] = agent::text::lossy_utf8(message.id);
  } else if (field == "visibility") {
    json["visibility"] = who_name(message.visibility);
  }
}

std::string json_text(const Message& message) { return agent::json_io::dump_compact(Json(message)); }

bool allowed_url(std::string_view address) {
  for (std::string_view origin : {"morvish://localhost", "https://morvish.localhost"}) {
    if (address == origin) return true;
    if (address.starts_with(origin) && address.substr(origin.size()).starts_with('/')) return true;
  }
  return false;
}

}  // namespace tray::window
