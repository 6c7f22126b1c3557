// Errors are values: each module has its own error type whose display() is the
// text the user sees. These helpers are what those types share.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace agent::errors {

// The system's own text of an I/O error ("No such file or directory").
std::string system_text(const std::error_code& error);

// The error_code of the calling thread's errno.
[[nodiscard]] std::error_code last_error();

// An error that is one of several kinds: built from any of them, asked which
// it is. A module's error derives from it and adds display().
template <class... Kinds>
class OneOf {
 public:
  using Kind = std::variant<Kinds...>;

  template <class T>
    requires std::constructible_from<Kind, T&&>
  OneOf(T&& kind) : kind_(std::forward<T>(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&kind_); }

  bool operator==(const OneOf&) const = default;

 private:
  Kind kind_;
};

// Kinds the errors of the agent's state files share.
// No home folder and no MORVISH_CONFIG_DIR.
struct NoConfigFolder {
  bool operator==(const NoConfigFolder&) const = default;
};
// The JSON writer refused the record.
struct Encode {
  std::string message;
  bool operator==(const Encode&) const = default;
};
struct Io {
  std::filesystem::path path;
  std::error_code error;
  bool operator==(const Io&) const = default;
};
// The file isn't a record this agent can read.
struct Unreadable {
  std::filesystem::path path;
  std::string message;
  bool operator==(const Unreadable&) const = default;
};

template <class E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

}  // namespace agent::errors

// Any error type with display() formats as its display text.
template <agent::errors::Displayable E>
struct fmt::formatter<E> : fmt::formatter<std::string> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
