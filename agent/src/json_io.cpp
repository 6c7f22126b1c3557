#include "json_io.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace agent::json_io {
namespace {

// Line and column (from 1) of the byte just before `position`, counted the
// way the reader counts them in its own messages.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < position; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, position - line_start};
}

// The reader's error in our words: its fault and where, without the
// library's "[json.exception...]" tag and without a byte of the input (the
// "last read: '...'" it quotes, or the number it couldn't hold), since a
// state file or an answer may carry a token.
std::string reader_error(std::string_view text, std::size_t position, const nlohmann::detail::exception& ex) {
  if (ex.id == 406) {
    auto [line, column] = line_and_column(text, position);
    return fmt::format("a number too large to read at line {}, column {}", line, column);
  }
  std::string message = ex.what();
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  if (auto quoted = message.find("; last read: '"); quoted != std::string::npos) {
    // What follows the quoted bytes, if anything, is "'; expected ...".
    auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected > quoted) message.erase(quoted, expected + 1 - quoted);
    else message.erase(quoted);
  }
  return message;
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
    error_ = reader_error(text_, position, ex);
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
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("a byte-order mark at line 1, column 1"));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, column] = line_and_column(text, nul + 1);
    return std::unexpected(fmt::format("a NUL byte at line {}, column {}", line, column));
  }
  Parsed out;
  DomBuilder builder(out, text);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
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
