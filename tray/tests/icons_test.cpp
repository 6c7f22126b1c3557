/*
 * Tests the tray icon module: each built-in icon decodes to a 32-by-32 RGBA image whose sampled
 * pixels have the expected colours, the embedded PNG bytes equal the committed files and pass
 * pngcheck, and the Python script redraws those files byte for byte. Small PNGs built by hand with
 * zlib (make_png, chunk_of) check that decode turns a palette with tRNS and 16-bit RGBA into 8-bit
 * RGBA. They also check that decode refuses images without alpha, and broken data, with the
 * expected error kind and text. The shell tests need pngcheck and python3 on the path.
 */
#include "icons.h"

#include <array>
#include <string>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tray::icons {
namespace {

using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// Resolved from the source-tree root, so the tests compare against the checked-in PNGs and script.
const std::filesystem::path icons_folder = std::filesystem::path(MORVISH_SOURCE_DIR) / "tray/icons";

std::array<std::uint8_t, 4> at(const Rgba& image, int x, int y) {
  // Pixels are row-major with four bytes each, so (16,5) in a 32-wide image starts at byte
  // (5*32+16)*4 = 704; x and y are not bounds-checked.
  auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Expected colours as R, G, B, A; clear is fully transparent black.
constexpr std::array<std::uint8_t, 4> teal{0x2A, 0x9D, 0x8F, 255};
constexpr std::array<std::uint8_t, 4> orange{0xE7, 0x6F, 0x51, 255};
constexpr std::array<std::uint8_t, 4> clear{0, 0, 0, 0};

TEST(Icons, EachDecodesTo32By32Rgba) {
  for (std::size_t n = 0; n < count; ++n) {
    auto image = rgba(n);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 32u);
    // 32*32 pixels times 4 bytes gives 4096.
    EXPECT_EQ(image->pixels.size(), 4096u);
  }
  // An index past the four icons yields an error rather than an image.
  EXPECT_FALSE(rgba(4));
}

TEST(Icons, ThePicturesAreTheRingsAndMarks) {
  // Dereferencing assumes indices 0 to 3 all decode, which the previous test checks.
  auto ring = *rgba(0), dot = *rgba(1), faint = *rgba(2), broken = *rgba(3);
  EXPECT_EQ(at(ring, 16, 5), teal);
  EXPECT_EQ(at(ring, 16, 16), clear) << "the ring is hollow";
  EXPECT_EQ(at(ring, 0, 0), clear);
  EXPECT_EQ(at(dot, 16, 16), teal);
  // The faint icon is the same teal at alpha 102.
  EXPECT_EQ(at(faint, 16, 5), (std::array<std::uint8_t, 4>{0x2A, 0x9D, 0x8F, 102}));
  EXPECT_EQ(at(broken, 25, 6), orange);
  EXPECT_EQ(at(broken, 16, 5), teal);
  // (26,13) is on the plain ring but in the gap of the broken one, so these two checks pin down
  // where the break is.
  EXPECT_EQ(at(ring, 26, 13), teal);
  EXPECT_EQ(at(broken, 26, 13), clear) << "the ring is broken at the upper right";
}

TEST(Icons, TheBuiltInBytesAreTheCommittedFilesAndValidPng) {
  TempDir dir;
  for (std::size_t n = 0; n < count; ++n) {
    auto bytes = png(n);
    std::string built(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto file = icons_folder / ("icon-" + std::to_string(n) + ".png");
    EXPECT_EQ(built, read_file(file));
    write_file(dir / "check.png", built);
    int status = -1;
    // Exit status 0 means pngcheck accepted the file; 2>&1 puts its complaints in out for the
    // failure message.
    auto out = run_shell("pngcheck '" + (dir / "check.png").string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST(Icons, TheScriptDrawsTheCommittedFiles) {
  TempDir dir;
  int status = -1;
  // The script writes into the temporary folder, and equal bytes show the committed icons can be
  // regenerated from it.
  run_shell("python3 '" + (icons_folder / "make_icons.py").string() + "' '" + dir.path().string() + "'", &status);
  ASSERT_EQ(status, 0);
  for (int n = 0; n < 4; ++n) {
    auto name = "icon-" + std::to_string(n) + ".png";
    EXPECT_EQ(read_file(dir / name), read_file(icons_folder / name)) << name;
  }
}

// A PNG of one row per `rows` entry, filter 0, with optional extra chunks
// before the image data.
std::vector<std::uint8_t> make_png(std::uint32_t width, int bit_depth, int colour_type,
                                   const std::vector<std::string>& rows, const std::string& extra = "") {
  // PNG stores lengths, sizes and CRCs as big-endian 32-bit values.
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& kind, const std::string& data) {
    std::string body = kind + data;
    // The CRC covers the chunk type and data but not the length.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
  };
  std::string raw;
  // Each scanline gets filter byte 0, so rows must hold raw, unfiltered pixel bytes.
  for (const auto& row : rows) raw += '\0' + row;
  // compress lowers size to the real compressed length, and packed is trimmed to it.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  // Height is the row count; the three zero bytes are compression, filter and interlace.
  std::string header =
      be32(width) + be32(std::uint32_t(rows.size())) + char(bit_depth) + char(colour_type) + std::string(3, '\0');
  // Extra chunks sit between IHDR and IDAT, where PLTE and tRNS belong.
  std::string file = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + extra + chunk("IDAT", packed) + chunk("IEND", "");
  return {file.begin(), file.end()};
}

std::string chunk_of(const std::string& kind, const std::string& data) {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string body = kind + data;
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
}

TEST(Icons, AnImageWithoutAlphaIsRefusedWithItsColourType) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> png;
    const char* text;
  };
  std::vector<Case> cases = {
      {"RGB", make_png(2, 8, 2, {std::string(6, '\x10')}), "the tray's icon isn't RGBA (RGB)"},
      {"16-bit grey", make_png(1, 16, 0, {std::string(2, '\x10')}), "the tray's icon isn't RGBA (grayscale)"},
      {"grey and alpha", make_png(1, 8, 4, {std::string(2, '\x10')}),
       "the tray's icon isn't RGBA (grayscale with alpha)"},
  };
  for (const auto& c : cases) {
    auto image = decode(c.png);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().kind, IconError::Kind::NotRgba) << c.name;
    EXPECT_EQ(image.error().display(), c.text);
    // A NotRgba error carries no cause text, unlike a Decode error.
    EXPECT_FALSE(image.error().cause());
  }
}

TEST(Icons, PalettesWithTransparencyAndSixteenBitRgbaBecomeRgba) {
  // Indices 0 and 1 map to palette entries (1,2,3) and (4,5,6), with alphas 0x80 and 0xff from
  // tRNS.
  auto palette = make_png(
      2, 8, 3, {std::string("\x00\x01", 2)},
      chunk_of("PLTE", std::string("\x01\x02\x03\x04\x05\x06", 6)) + chunk_of("tRNS", std::string("\x80\xff", 2)));
  auto image = decode(palette);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{1, 2, 3, 0x80, 4, 5, 6, 0xff}));

  auto deep = make_png(1, 16, 6, {std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8)});
  image = decode(deep);
  ASSERT_TRUE(image) << image.error().display();
  // Each 16-bit sample keeps its high byte: 0x1234 becomes 0x12 and 0xdef0 becomes 0xde.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0x12, 0x56, 0x9a, 0xde}));
}

TEST(Icons, BrokenDataIsADecodeErrorWithTheDecodersText) {
  auto good = make_png(1, 8, 6, {std::string(4, '\x10')});
  // Cases are empty input, non-PNG text, and a copy cut at 40 bytes, just past the 8-byte
  // signature and 25-byte IHDR chunk, inside IDAT.
  std::vector<std::vector<std::uint8_t>> broken = {
      {},
      {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'},
      std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
  };
  for (const auto& bytes : broken) {
    auto image = decode(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, IconError::Kind::Decode);
    ASSERT_TRUE(image.error().cause());
    EXPECT_FALSE(image.error().cause()->empty());
    // The displayed message is a fixed prefix followed by the decoder's own text.
    EXPECT_EQ(image.error().display(), "the tray's icon doesn't decode: " + *image.error().cause());
  }
}

}  // namespace
}  // namespace tray::icons
