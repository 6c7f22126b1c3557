// The four status-bar icons, built into the program as PNG files and decoded
// here into RGBA pixels the status-bar item can show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tray::icons {

inline constexpr std::size_t count = 4;

// Pixels row after row from the top, four bytes each (red, green, blue,
// alpha), no padding.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct IconError {
  enum class Kind { Decode, NotRgba };
  Kind kind = Kind::Decode;
  std::string decoder_error;  // Decode: the decoder's own text
  std::string colour_type;    // NotRgba: the name of the image's colour type

  std::string display() const;
  // The underlying cause: the decoder's error for Decode, none for NotRgba.
  std::optional<std::string> cause() const;
};

// The built-in PNG bytes of icon `number` (0 to 3).
std::span<const std::uint8_t> png(std::size_t number);

// Decodes icon `number`.
[[nodiscard]] std::expected<Rgba, IconError> rgba(std::size_t number);

// Decodes PNG bytes: palette and low bit depths are expanded to 8 bits per
// channel (a transparency chunk becoming alpha), 16-bit channels cut to 8; the
// result must be RGBA.
[[nodiscard]] std::expected<Rgba, IconError> decode(std::span<const std::uint8_t> png_bytes);

}  // namespace tray::icons
