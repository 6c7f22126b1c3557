#include "json_io.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

namespace agent::json_io {
namespace {

using Object = Json::object_t;
using Lexer = nlohmann::detail::lexer_base<Json>;
using Token = Lexer::token_type;

// Objects up to this many members are searched member by member; a wider
// one gets an index of its keys, so each key costs the same however wide.
// No test fails without the index: it changes only the cost, which
// bench/json_bench shows (an object of many keys, keys of one hash).
constexpr std::size_t searched_members = 16;

// The most digits an integer of 64 bits has.
constexpr std::size_t u64_digits = 20;

// Appends a key as one JSON pointer token.
void append_token(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
}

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

// Walks the text for the library's reader and leaves behind how far it has
// read, so that what the reader reports without a place (an opening
// bracket, a key) can be placed.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor(const char* at, const char** read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  Cursor& operator++() {
    *read_ = ++at_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Cursor& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_;
};

// A hash no text can be built against: SipHash-2-4 under a key drawn once
// per process. The standard library's hash of a string (MurmurHash64A with a
// fixed seed) can be solved for, and keys made to share one hash would make
// each key look through all the others.
std::size_t secret_hash(std::string_view text) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> drawn{};
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    crypto_shorthash_keygen(drawn.data());
    return drawn;
  }();
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
  std::array<unsigned char, crypto_shorthash_BYTES> hash{};
  crypto_shorthash(hash.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::uint64_t out = 0;
  std::memcpy(&out, hash.data(), sizeof out);
  return out;
}

// Keys found by their places in a list (an object's members, the pointers
// noted), so that no key is held twice; `KeyAt` gives the key at a place.
// The hash isn't noexcept, so the set keeps each one beside its place
// instead of hashing the key again as it grows.
template <class KeyAt>
struct PlaceHash {
  using is_transparent = void;
  KeyAt key_at;
  std::size_t operator()(std::string_view key) const { return secret_hash(key); }
  std::size_t operator()(std::size_t place) const { return secret_hash(key_at(place)); }
};
template <class KeyAt>
struct PlaceEqual {
  using is_transparent = void;
  KeyAt key_at;
  bool operator()(std::size_t a, std::size_t b) const { return key_at(a) == key_at(b); }
  bool operator()(std::string_view key, std::size_t place) const { return key_at(place) == key; }
  bool operator()(std::size_t place, std::string_view key) const { return key_at(place) == key; }
};
template <class KeyAt>
using PlaceIndex = std::unordered_set<std::size_t, PlaceHash<KeyAt>, PlaceEqual<KeyAt>>;

struct MemberKey {
  const Object* object;
  std::string_view operator()(std::size_t member) const { return object->begin()[member].first; }
};
struct ListedPointer {
  const std::vector<std::string>* pointers;
  std::string_view operator()(std::size_t place) const { return (*pointers)[place]; }
};
using KeyIndex = PlaceIndex<MemberKey>;
using PointerIndex = PlaceIndex<ListedPointer>;

// Builds the document like nlohmann's own DOM parser, noting each member
// that repeats a key already present in its object. Each open level holds
// only where it is; a member's JSON pointer is written out only when it
// repeats.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Parsed& out, std::string_view text, const char* const& read, LargeIntegers large)
      : out_(out), text_(text), read_(read), large_(large), noted_budget_(2 * text.size() + 64 * 1024) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    // The library reads an integer too large for 64 bits as a float.
    if (large_ == LargeIntegers::Saturate && !raw.empty() && raw.front() != '-' &&
        raw.find_first_of(".eE") == string_t::npos) {
      return put(Json(std::numeric_limits<std::uint64_t>::max()));
    }
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    Object& object = frame.node->get_ref<Object&>();
    const auto found = add(frame, object, k);
    frame.repeated = found.has_value();
    frame.member = found.value_or(object.size() - 1);
    if (found && frame.noted.insert(*found).second) return note_repeated(object.begin()[*found].first);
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
    // In an object: the place of the member being read, and whether it
    // repeats one read before.
    std::size_t member = 0;
    bool repeated = false;
    // Whether a container was read at this place before: inside a repeated
    // member, however deep.
    bool again = false;
    // In a wide object: its keys.
    std::optional<KeyIndex> keys;
    // The places of members already noted as repeated.
    std::unordered_set<std::size_t> noted;
  };

  // How far the reader has read, as a position its own errors would give.
  std::size_t position() const { return static_cast<std::size_t>(read_ - text_.data()); }

  // Adds a member of the key to the object, or gives the place of the one
  // that has the key already. A wide object's key is hashed once: the new
  // member is indexed, and taken out again when its key was there.
  static std::optional<std::size_t> add(Frame& frame, Object& object, string_t& key) {
    if (!frame.keys) {
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (object.begin()[i].first == key) return i;
      }
    }
    object.Object::Container::emplace_back(std::move(key), nullptr);
    if (frame.keys) {
      const auto [at, added] = frame.keys->insert(object.size() - 1);
      if (added) return std::nullopt;
      object.Object::Container::pop_back();
      return *at;
    }
    if (object.size() > searched_members) {
      frame.keys.emplace(object.size() * 2, PlaceHash<MemberKey>{{&object}}, PlaceEqual<MemberKey>{{&object}});
      for (std::size_t i = 0; i < object.size(); ++i) frame.keys->insert(i);
    }
    return std::nullopt;
  }

  // Notes the pointer of the member just repeated, unless it is listed
  // already (a member repeated again inside a repeated member). The pointers
  // written out are held to a budget linear in the text, listed or not, so
  // that many repeated keys under long ones can't take time or memory
  // without end: twice the text (a '/' in a key takes two bytes in a
  // pointer) and a little more, which one repeat under keys of any length
  // stays within.
  bool note_repeated(std::string_view key) {
    std::string pointer;
    for (std::size_t level = 0; level + 1 < stack_.size(); ++level) {
      const Frame& frame = stack_[level];
      pointer += '/';
      if (frame.node->is_array()) fmt::format_to(std::back_inserter(pointer), "{}", frame.node->size() - 1);
      else append_token(pointer, frame.node->get_ref<const Object&>().begin()[frame.member].first);
    }
    pointer += '/';
    append_token(pointer, key);
    if (pointer.size() > noted_budget_) {
      error_ = placed("too many repeated keys", text_, position());
      return false;
    }
    noted_budget_ -= pointer.size();
    out_.duplicates.push_back(std::move(pointer));
    // Only a container read again can give a pointer listed already, so the
    // pointers are indexed from the first time one does.
    if (!listed_ && !stack_.back().again) return true;
    if (!listed_) {
      listed_.emplace(out_.duplicates.size(), PlaceHash<ListedPointer>{{&out_.duplicates}},
                      PlaceEqual<ListedPointer>{{&out_.duplicates}});
      for (std::size_t i = 0; i + 1 < out_.duplicates.size(); ++i) listed_->insert(i);
    }
    if (!listed_->insert(out_.duplicates.size() - 1).second) out_.duplicates.pop_back();
    return true;
  }

  // Places a value where the reader is: the root, an array's end, or the
  // current member (the last of repeated members wins).
  Json* place(Json&& value) {
    if (stack_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    Frame& frame = stack_.back();
    if (frame.node->is_array()) {
      auto& array = frame.node->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    Json& slot = frame.node->get_ref<Object&>().begin()[frame.member].second;
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() == max_depth) {
      error_ = placed(fmt::format("nesting deeper than {} levels", max_depth), text_, position());
      return false;
    }
    const bool again = !stack_.empty() && (stack_.back().again || stack_.back().repeated);
    stack_.push_back({place(std::move(container))});
    stack_.back().again = again;
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Parsed& out_;
  std::string_view text_;
  const char* const& read_;
  LargeIntegers large_;
  std::size_t noted_budget_;
  // The pointers in out_.duplicates, once one could be listed twice.
  std::optional<PointerIndex> listed_;
  std::vector<Frame> stack_;
  std::string error_;
};

// The library reads an integer too large for 64 bits as a floating-point
// number, and refuses one too large for that as well (from 309 digits). So
// that every such integer can saturate, the text is given to it with each
// one of more digits than 64 bits hold (where a value starts, with no sign,
// fraction or exponent) written as 20 nines, spaces standing for the digits
// before them: everything after stays where it was. Nothing when the text
// has none.
std::optional<std::string> with_long_integers_cut(std::string_view text) {
  std::optional<std::string> out;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c < '1' || c > '9') continue;
    std::size_t end = i;
    while (end < text.size() && digit(text[end])) ++end;
    const bool starts_value = i == 0 || std::string_view("[,: \t\r\n").find(text[i - 1]) != std::string_view::npos;
    const bool ends_integer = end == text.size() || std::string_view(".eE").find(text[end]) == std::string_view::npos;
    if (starts_value && ends_integer && end - i > u64_digits) {
      if (!out) out.emplace(text);
      std::fill(out->begin() + i, out->begin() + end - u64_digits, ' ');
      std::fill(out->begin() + end - u64_digits, out->begin() + end, '9');
    }
    i = end - 1;
  }
  return out;
}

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
  append_token(out, key);
  return out;
}

std::expected<Parsed, std::string> parse(std::string_view text, LargeIntegers large) {
  // The library passes over a byte-order mark at the start and takes a NUL
  // byte for the end of the text, whatever follows it; JSON has room for
  // neither (a NUL inside a string is written \u0000).
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(placed("a byte-order mark", text, 1));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(placed("a NUL byte", text, nul + 1));
  }
  Parsed out;
  std::string error;
  try {
    std::optional<std::string> cut;
    if (large == LargeIntegers::Saturate) cut = with_long_integers_cut(text);
    if (cut) text = *cut;
    const char* read = text.data();
    DomBuilder builder(out, text, read, large);
    if (!Json::sax_parse(Cursor(text.data(), &read), Cursor(text.data() + text.size(), &read), &builder,
                         nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
      error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory reading JSON"));
  } catch (const std::exception&) {
    return std::unexpected(std::string("JSON that can't be read"));
  }
  if (!error.empty()) return std::unexpected(std::move(error));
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
