/*
 * Tests that Source returns the same text zcat does for gzip logs, whether they are single or
 * joined members, and the raw bytes of plain logs. The tests also cover seeking by decompressed
 * offset and stopping at the end. Every damaged gzip must surface as a BadGzip error rather than a
 * shortened log, and only regular files may open. A single gzipped log is laid out on first use
 * and shared by all tests, and read_rest drives read_piece until it returns zero.
 */
#include "backfill/source.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/combat_log_writer.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent::backfill::ReadError;
using agent::backfill::Source;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;
// What zcat makes of a file: the reference every read is held against.
using testing_support::zcat;

// A night of keystone runs of the project's own writer, compressed as the
// game's logs are kept (CRLF lines, gzip -9 with a file name in it), laid out
// once for the tests here: its path and the text it holds.
struct Gzipped {
  TempDir dir;
  fs::path path = dir / "WoWCombatLog-encounters.txt.gz";
  // text is built from path and path from dir, so these members must keep this declaration order,
  // since initialisers run in that order.
  std::string text = testing_support::lay_out_gzipped(path, testing_support::long_combat_log());
};
const Gzipped& encounters() {
  // The static is built on the first call only, so the costly layout happens once per test process
  // and its directory lives until exit.
  static const Gzipped gzipped;
  return gzipped;
}
const fs::path& encounters_gz() { return encounters().path; }

// Single quotes make run_shell see the path as one word even when it holds spaces.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Reads the rest of the source in pieces of the given size.
std::expected<std::string, ReadError> read_rest(Source& source, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  bool short_piece = false;
  for (;;) {
    auto got = source.read_piece(buffer);
    // An error discards whatever text was already read and returns only the error.
    if (!got) return std::unexpected(got.error());
    // Zero bytes marks the end of the log.
    if (*got == 0) return out;
    EXPECT_FALSE(short_piece) << "a piece is filled unless the log ends";
    // Only the last non-empty piece may be short. With piece 4 over "0123456789" the reads give 4,
    // 4, 2 and then 0, and a short piece followed by more text fails the expectation.
    short_piece = *got < piece;
    out.append(buffer.data(), *got);
  }
}

TEST(BackfillSource, ReadsAGzipLogAsZcatDoes) {
  const auto expected = zcat(encounters_gz());
  ASSERT_TRUE(expected == encounters().text);
  // The sizes run from 8 MiB (1u << 23) down to 1000, which is not a power of two, so piece
  // borders fall at varied offsets.
  for (std::size_t piece : {1u << 23, 65536u, 4096u, 1000u}) {
    auto source = Source::open(encounters_gz(), true);
    ASSERT_TRUE(source) << source.error().display();
    auto text = read_rest(*source, piece);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_TRUE(*text == expected) << "piece " << piece;
    // pos counts decompressed bytes, not bytes of the file.
    EXPECT_EQ(source->pos(), expected.size());
    EXPECT_TRUE(source->gz());
  }
}

TEST(BackfillSource, ReadsEveryMemberOfAJoinedFile) {
  TempDir dir;
  const auto first = dir / "a.txt";
  write_file(first, "1/2 00:00:00.000  COMBAT_LOG_VERSION,20\r\nsecond line\r\n");
  // -k keeps a.txt so that read_file can still measure it below.
  run_shell("gzip -k -1 " + quoted(first));
  // An empty member in the middle counts too.
  run_shell("printf '' | gzip > " + quoted(dir / "empty.gz"));
  const auto joined = dir / "WoWCombatLog-joined.txt.gz";
  run_shell("cat " + quoted(dir / "a.txt.gz") + " " + quoted(dir / "empty.gz") + " " + quoted(encounters_gz()) + " > " +
            quoted(joined));

  const auto expected = zcat(joined);
  // The empty member adds nothing to the joined text.
  ASSERT_EQ(expected.size(), read_file(first).size() + encounters().text.size());
  auto source = Source::open(joined, true);
  ASSERT_TRUE(source);
  auto text = read_rest(*source, 3000);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_TRUE(*text == expected);
}

TEST(BackfillSource, SeeksLandWhereTailSays) {
  TempDir dir;
  const auto joined = dir / "joined.txt.gz";
  run_shell("cat " + quoted(encounters_gz()) + " " + quoted(encounters_gz()) + " > " + quoted(joined));
  // one is the decompressed length of a single member, and total is the end of the joined text.
  const std::uint64_t one = encounters().text.size();
  const std::uint64_t total = 2 * one;

  auto source = Source::open(joined, true);
  ASSERT_TRUE(source);
  // Forward, back (the log is opened again), across the members' seam, to
  // the very end and past it.
  for (std::uint64_t at : std::vector<std::uint64_t>{100000, 34464, 0, one - 10, one + 65536 * 3 + 7, total}) {
    auto reached = source->seek_to(at);
    ASSERT_TRUE(reached) << reached.error().display();
    EXPECT_TRUE(*reached) << at;
    EXPECT_EQ(source->pos(), at);
    std::vector<char> buffer(5000);
    auto got = source->read_piece(buffer);
    ASSERT_TRUE(got);
    const auto expected =
        run_shell("zcat " + quoted(joined) + " | tail -c +" + std::to_string(at + 1) + " | head -c 5000");
    EXPECT_EQ(std::string(buffer.data(), *got), expected) << at;
  }
  // Seeking past the end reports false but leaves pos clamped at total.
  auto past = source->seek_to(total + 1);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  EXPECT_EQ(source->pos(), total);
}

TEST(BackfillSource, APlainFileStopsAtItsEnd) {
  TempDir dir;
  const auto path = dir / "WoWCombatLog.txt";
  write_file(path, "0123456789");
  auto source = Source::open(path, false);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->gz());
  auto reached = source->seek_to(4);
  ASSERT_TRUE(reached && *reached);
  std::vector<char> buffer(3);
  ASSERT_EQ(source->read_piece(buffer).value_or(0), 3u);
  EXPECT_EQ(std::string(buffer.data(), 3), "456");
  EXPECT_EQ(source->pos(), 7u);

  // On the 10-byte file, a seek to 15 reports false and stops at 10, while a seek to exactly 10
  // reports true.
  auto past = source->seek_to(15);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  EXPECT_EQ(source->pos(), 10u);
  EXPECT_EQ(source->read_piece(buffer).value_or(99), 0u);
  ASSERT_TRUE(source->seek_to(10).value_or(false));

  // Back and read again.
  ASSERT_TRUE(source->seek_to(0).value_or(false));
  auto all = read_rest(*source, 4);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");
}

TEST(BackfillSource, DamagedOrCutGzipIsAnErrorNeverAShortLog) {
  TempDir dir;
  const std::string whole = read_file(encounters_gz());
  const auto expected_size = zcat(encounters_gz()).size();

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // Flips one bit inside the compressed data.
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x20);
  std::string crc = whole;
  // The gzip trailer is a CRC-32 followed by a 4-byte length, so size - 6 falls in the third byte
  // of the CRC.
  crc[whole.size() - 6] = static_cast<char>(crc[whole.size() - 6] ^ 0x01);  // in the trailer's CRC-32
  const Case cases[] = {
      {"cut in the middle", whole.substr(0, whole.size() / 2)},
      {"cut in the trailer", whole.substr(0, whole.size() - 3)},
      {"a flipped byte", flipped},
      {"a wrong check sum", crc},
      {"bytes after the last member", whole + "garbage"},
      {"no gzip at all", "1/2 00:00:00.000  COMBAT_LOG_VERSION,20\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file.
    const auto path = dir / "WoWCombatLog-bad.txt.gz";
    write_file(path, c.bytes);
    auto source = Source::open(path, true);
    // Opening never checks the bytes; the damage only shows once reading starts.
    ASSERT_TRUE(source) << c.name;
    auto text = read_rest(*source, 65536);
    // The message is built only when the assertion fails, that is, when text holds a value, so
    // text-> is safe there.
    ASSERT_FALSE(text) << c.name << ": read " << text->size() << " of " << expected_size << " bytes";
    EXPECT_TRUE(text.error().is<ReadError::BadGzip>()) << c.name << ": " << text.error().display();
    EXPECT_FALSE(text.error().display().empty());
    EXPECT_FALSE(text.error().not_found());

    // Seeking to the end of the text, or reading on from there, meets the
    // same error: the log never ends cleanly.
    auto again = Source::open(path, true);
    ASSERT_TRUE(again);
    // The seek may itself fail; only when it succeeds must the read that follows fail.
    if (auto reached = again->seek_to(expected_size); reached) {
      std::vector<char> buffer(10);
      EXPECT_FALSE(again->read_piece(buffer)) << c.name;
    }
  }
}

TEST(BackfillSource, OnlyRegularFilesOpen) {
  TempDir dir;
  auto missing = Source::open(dir / "WoWCombatLog.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // The text is the C library's message for ENOENT.
  EXPECT_EQ(missing.error().display(), "No such file or directory");

  fs::create_directory(dir / "folder.txt");
  auto folder = Source::open(dir / "folder.txt", false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Is a directory");
  EXPECT_FALSE(folder.error().not_found());

  // A pipe named like a log neither blocks the open nor reads as a log.
  const auto fifo = dir / "WoWCombatLog-fifo.txt";
  // A plain open of a FIFO for reading waits for a writer, so this checks that Source::open
  // returns an error at once instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool gz : {false, true}) {
    auto pipe = Source::open(fifo, gz);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().display(), "Invalid argument");
  }
}

}  // namespace
