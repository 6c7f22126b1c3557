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

// A value that is one of several kinds (an error, a state, an outcome): built
// from any of them, asked which it is. A module's type derives from it, with
// its kinds declared in a base of their own so that they read as its members:
//
//   struct UploadKinds {
//     struct Off {...};
//     struct Active {...};
//     bool operator==(const UploadKinds&) const = default;
//   };
//   struct Upload : UploadKinds, errors::OneOf<UploadKinds::Off, UploadKinds::Active> {
//     using OneOf::OneOf;
//     bool operator==(const Upload&) const = default;
//   };
//
// An error adds display(), the text the user sees.
template <class... Kinds>
class OneOf {
 public:
  using Kind = std::variant<Kinds...>;

  template <class T>
    requires std::constructible_from<Kind, T&&>
  OneOf(T&& kind) : kind_(std::forward<T>(kind)) {}
  // Holds the first kind, as a variant does (when it can be made from nothing).
  OneOf() = default;

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind_);
  }
  // Calls the visitor with the kind held.
  template <class Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), kind_);
  }
  template <class Visitor>
  decltype(auto) visit(Visitor&& visitor) {
    return std::visit(std::forward<Visitor>(visitor), kind_);
  }

  bool operator==(const OneOf&) const = default;

 private:
  Kind kind_;
};

// A visitor made of one lambda per kind, for std::visit and OneOf::visit:
//   visit(Overloaded{[](const Off&) {...}, [](const Active& a) {...}})
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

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
