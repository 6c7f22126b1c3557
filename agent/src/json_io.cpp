#include "json_io.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace agent::json_io {
namespace {

using Lexer = nlohmann::detail::lexer_base<Json>;
using Token = Lexer::token_type;

// Line and column (both from 1) of the byte the reader stopped at, the one
// just before `position`; past the end of the text, the place after its
// last byte. A byte that ends a line is on that line.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
  const std::size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, at - line_start + 1};
}

std::string placed(std::string_view fault, std::string_view text, std::size_t position) {
  auto [line, column] = line_and_column(text, position);
  return fmt::format("{} at line {}, column {}", fault, line, column);
}

// What the library's reader found, or wanted, in our words.
std::string_view token_words(std::string_view name) {
  static constexpr std::pair<Token, std::string_view> words[] = {
      {Token::end_of_input, "the end of the text"},
      {Token::value_string, "a string"},
      {Token::value_float, "a number"},
      {Token::literal_true, "true"},
      {Token::literal_false, "false"},
      {Token::literal_null, "null"},
      {Token::begin_array, "'['"},
      {Token::end_array, "']'"},
      {Token::begin_object, "'{'"},
      {Token::end_object, "'}'"},
      {Token::name_separator, "':'"},
      {Token::value_separator, "','"},
  };
  for (const auto& [token, word] : words) {
    if (name == Lexer::token_type_name(token)) return word;
  }
  return "something";
}

// The fault the library's reader reports, by its kind, in our words. The
// library's own message is only looked into, never passed on: after "last
// read" it quotes the input, which may hold a token.
std::string reader_fault(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "a number too large to read";
  static constexpr std::string_view generic = "text that isn't JSON";
  std::string_view message = ex.what();
  message = message.substr(0, message.find("; last read: '"));
  const auto context_at = message.find("while parsing ");
  const auto detail_at = message.find(" - ");
  if (ex.id != 101 || context_at == std::string_view::npos || detail_at == std::string_view::npos ||
      detail_at < context_at) {
    return std::string(generic);
  }
  const std::string_view context = message.substr(context_at + 14, detail_at - context_at - 14);
  std::string_view detail = message.substr(detail_at + 3);

  // The lexer's faults, from the start of its message.
  static constexpr std::pair<std::string_view, std::string_view> lexer_faults[] = {
      {"invalid string: missing closing quote", "a string without its closing quote"},
      {"invalid string: control character", "a control character not escaped in a string"},
      {"invalid string: '\\u' must be followed by 4 hex digits", "a \\u escape without 4 hex digits"},
      {"invalid string: surrogate", "half a surrogate pair in a string"},
      {"invalid string: forbidden character after backslash", "an unknown escape in a string"},
      {"invalid string: ill-formed UTF-8 byte", "a string that isn't UTF-8"},
      {"invalid number", "an unfinished number"},
      {"invalid literal", generic},
      {"invalid BOM", "a byte-order mark"},
  };
  for (const auto& [start, fault] : lexer_faults) {
    if (detail.starts_with(start)) return std::string(fault);
  }

  // A token out of place, and what the reader wanted there.
  if (!detail.starts_with("unexpected ")) return std::string(generic);
  detail.remove_prefix(11);
  const auto expected_at = detail.find("; expected ");
  const std::string_view found = token_words(detail.substr(0, expected_at));
  const bool after_the_value = expected_at != std::string_view::npos &&
                               detail.substr(expected_at + 11) == Lexer::token_type_name(Token::end_of_input);
  std::string_view wanted = "a value";
  if (context == "object key") wanted = "a key";
  else if (context == "object separator") wanted = "':'";
  else if (context == "array") wanted = "',' or ']'";
  else if (context == "object") wanted = "',' or '}'";
  else if (after_the_value) wanted = token_words(Lexer::token_type_name(Token::end_of_input));
  return fmt::format("{} where {} was expected", found, wanted);
}

// Builds the document like nlohmann's own DOM parser, noting every member
// that repeats a key already present in its object.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Parsed& out, std::string_view text) : out_(out), text_(text) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    if (frame.node->contains(k)) out_.duplicates.push_back(frame.pointer + "/" + pointer_token(k));
    frame.key = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = placed(reader_fault(ex), text_, position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string pointer;
    std::string key;
  };

  // Places a value where the parser is: the root, an array's end, or the
  // current member (the last of repeated members wins).
  Json* place(Json&& value, std::string* pointer) {
    if (stack_.empty()) {
      out_.value = std::move(value);
      *pointer = "";
      return &out_.value;
    }
    Frame& frame = stack_.back();
    if (frame.node->is_array()) {
      *pointer = frame.pointer + "/" + std::to_string(frame.node->size());
      frame.node->push_back(std::move(value));
      return &frame.node->back();
    }
    *pointer = frame.pointer + "/" + pointer_token(frame.key);
    Json& slot = (*frame.node)[frame.key];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    std::string pointer;
    place(std::move(value), &pointer);
    return true;
  }

  bool open(Json&& container) {
    std::string pointer;
    Json* node = place(std::move(container), &pointer);
    stack_.push_back({node, std::move(pointer), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Parsed& out_;
  std::string_view text_;
  std::vector<Frame> stack_;
  std::string error_;
};

std::string type_error(std::string_view key, std::string_view wanted) {
  return fmt::format("\"{}\" should be {}", key, wanted);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::expected<Parsed, std::string> parse(std::string_view text) {
  // The library passes over a byte-order mark at the start and takes a NUL
  // byte for the end of the text, whatever follows it; JSON has room for
  // neither (a NUL inside a string is written \u0000).
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(placed("a byte-order mark", text, 1));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(placed("a NUL byte", text, nul + 1));
  }
  Parsed out;
  DomBuilder builder(out, text);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory reading JSON"));
  } catch (const std::exception&) {
    return std::unexpected(std::string("JSON that can't be read"));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return out;
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->duplicates.empty()) {
    return std::unexpected(fmt::format("duplicate key at {}", parsed->duplicates.front()));
  }
  return std::move(parsed->value);
}

std::expected<std::string, std::string> dump_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> get_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (!m->is_string()) return std::unexpected(type_error(key, "a string"));
  return m->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> get_optional_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || m->is_null()) return std::optional<std::string>{};
  if (!m->is_string()) return std::unexpected(type_error(key, "a string"));
  return std::optional<std::string>{m->get<std::string>()};
}

std::expected<bool, std::string> get_bool(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (!m->is_boolean()) return std::unexpected(type_error(key, "true or false"));
  return m->get<bool>();
}

std::expected<std::optional<bool>, std::string> get_optional_bool(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || m->is_null()) return std::optional<bool>{};
  if (!m->is_boolean()) return std::unexpected(type_error(key, "true or false"));
  return std::optional<bool>{m->get<bool>()};
}

std::expected<std::uint64_t, std::string> get_u64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  return std::unexpected(type_error(key, "a whole number of 0 or more"));
}

std::expected<std::optional<std::uint64_t>, std::string> get_optional_u64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || m->is_null()) return std::optional<std::uint64_t>{};
  if (m->is_number_unsigned()) return std::optional<std::uint64_t>{m->get<std::uint64_t>()};
  return std::unexpected(type_error(key, "a whole number of 0 or more"));
}

std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_unsigned() &&
      m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  }
  return std::unexpected(type_error(key, "a whole number"));
}

std::expected<std::uint64_t, std::string> get_u64_saturated(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // Integers too large for 64 bits arrive as floating-point numbers.
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::isfinite(d) && d >= 0 && d == std::floor(d)) {
      if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::unexpected(type_error(key, "a whole number of 0 or more"));
}

}  // namespace agent::json_io
