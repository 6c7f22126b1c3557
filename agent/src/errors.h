// Errors are values: each module has its own error type whose display() is the
// text the user sees. These helpers are what those types share.
#pragma once

#include <concepts>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace agent::errors {

// The system's own text of an I/O error ("No such file or directory").
std::string system_text(const std::error_code& error);

// The error_code of the calling thread's errno.
std::error_code last_error();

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
