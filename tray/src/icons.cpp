/*
 * Provides the tray's built-in icons as PNG bytes linked into the program, and decodes PNG bytes
 * into 8-bit RGBA pixels with libpng. decode feeds libpng from an in-memory Source through
 * read_data. It reads the header first to check the colour type, pixel count and row length, then
 * reads every row straight into the output buffer. libpng errors jump back to the setjmp points in
 * read_header and read_rows, after on_error has copied the message into Source for the returned
 * error. ReadStruct owns libpng's structs and frees them on every return path.
 */
#include "icons.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

#include <fmt/format.h>

extern "C" {
// The icons' bytes and lengths, defined outside C++ with C linkage.
extern const unsigned char morvish_icon_0[];
extern const unsigned long morvish_icon_0_size;
extern const unsigned char morvish_icon_1[];
extern const unsigned long morvish_icon_1_size;
extern const unsigned char morvish_icon_2[];
extern const unsigned long morvish_icon_2_size;
extern const unsigned char morvish_icon_3[];
extern const unsigned long morvish_icon_3_size;
}

namespace tray::icons {
namespace {

// A bound well above any status-bar icon, so a wrong image can't ask for
// gigabytes.
constexpr std::uint64_t max_pixels = 4096 * 4096;

// A cursor over the input bytes; error holds the last libpng message and starts zero-filled.
struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char error[256];
};

void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  // The message is truncated to 255 characters; passing it through %s keeps it from being read as
  // a format.
  std::snprintf(source->error, sizeof source->error, "%s", message);
  // The error handler must not return to libpng; this jumps to the most recent setjmp.
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors end a decode.
void on_warning(png_structp, png_const_charp) {}

void read_data(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // Comparing what is left avoids overflowing pos + length: with size 100 and pos 90, a request
  // for 16 finds only 10 left and fails.
  if (source->size - source->pos < length) png_error(png, "the data ends early");
  std::memcpy(out, source->data + source->pos, length);
  source->pos += length;
}

struct Header {
  png_uint_32 width;
  png_uint_32 height;
  int colour_type;
  std::size_t row_bytes;
};

// libpng reports errors by jumping back to the setjmp below, so these two
// functions hold only plain values: nothing with a destructor is skipped.
bool read_header(png_structp png, png_infop info, Header* header) {
  // setjmp returns nonzero when on_error jumps back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Expand turns palette, low-bit grayscale and transparency chunks into full 8-bit channels, and
  // strip_16 narrows 16-bit ones, so an accepted image has 4 bytes per pixel.
  png_set_expand(png);
  png_set_strip_16(png);
  // Lets png_read_image run every pass of an interlaced image.
  png_set_interlace_handling(png);
  // Updating the info makes the colour type and row bytes read below reflect the transformations
  // above.
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->colour_type = png_get_color_type(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

std::string colour_type_name(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: return "grayscale";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_PALETTE: return "indexed";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grayscale with alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    default: return fmt::format("colour type {}", type);
  }
}

[[nodiscard]] IconError decode_error(std::string text) {
  return IconError{IconError::Kind::Decode, std::move(text), {}};
}

class ReadStruct {
 public:
  explicit ReadStruct(Source* source) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    if (png_ && info_) png_set_read_fn(png_, source, read_data);
  }
  // Frees only the structs that were created; null is passed for those that weren't.
  ~ReadStruct() { png_destroy_read_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr, nullptr); }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

std::string IconError::display() const {
  if (kind == Kind::NotRgba) return fmt::format("the tray's icon isn't RGBA ({})", colour_type);
  return fmt::format("the tray's icon doesn't decode: {}", decoder_error);
}

std::optional<std::string> IconError::cause() const {
  if (kind == Kind::Decode) return decoder_error;
  return std::nullopt;
}

std::span<const std::uint8_t> png(std::size_t number) {
  switch (number) {
    case 0: return {morvish_icon_0, morvish_icon_0_size};
    case 1: return {morvish_icon_1, morvish_icon_1_size};
    case 2: return {morvish_icon_2, morvish_icon_2_size};
    case 3: return {morvish_icon_3, morvish_icon_3_size};
    default: return {};
  }
}

std::expected<Rgba, IconError> rgba(std::size_t number) {
  // Numbers at or past count fail here, before png() would give an empty span.
  if (number >= count) return std::unexpected(decode_error(fmt::format("there is no icon {}", number)));
  return decode(png(number));
}

std::expected<Rgba, IconError> decode(std::span<const std::uint8_t> png_bytes) {
  Source source{png_bytes.data(), png_bytes.size(), 0, {}};
  ReadStruct read(&source);
  if (!read.ok()) return std::unexpected(decode_error("the decoder can't start"));
  Header header{};
  if (!read_header(read.png(), read.info(), &header)) return std::unexpected(decode_error(source.error));
  if (header.colour_type != PNG_COLOR_TYPE_RGB_ALPHA)
    return std::unexpected(IconError{IconError::Kind::NotRgba, {}, colour_type_name(header.colour_type)});
  // The product is taken in 64 bits, so 65536 x 65536 doesn't wrap around in 32 bits.
  if (std::uint64_t(header.width) * header.height > max_pixels)
    return std::unexpected(decode_error(fmt::format("{} x {} pixels is too large", header.width, header.height)));
  // An 8-bit RGBA row is width * 4 bytes; any other length would not fit the buffer laid out
  // below.
  if (header.row_bytes != std::size_t(header.width) * 4) return std::unexpected(decode_error("unexpected row length"));
  Rgba out;
  out.width = header.width;
  out.height = header.height;
  out.pixels.resize(header.row_bytes * header.height);
  std::vector<png_bytep> rows(header.height);
  // The row pointers point into out.pixels, so libpng writes the pixels in place, top row first.
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = out.pixels.data() + y * header.row_bytes;
  if (!read_rows(read.png(), rows.data())) return std::unexpected(decode_error(source.error));
  return out;
}

}  // namespace tray::icons
