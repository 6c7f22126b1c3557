#include "errors.h"

#include <cerrno>
#include <cstring>

namespace agent::errors {

std::string system_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(error.value(), buffer, sizeof buffer);
    return text;
  }
  return error.message();
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace agent::errors
