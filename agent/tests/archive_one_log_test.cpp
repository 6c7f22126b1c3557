/*
 * Tests archiving a single log. ar::archive takes a listed candidate and goes through these steps:
 * compress it into a .partial in the archive folder, name that partial as the archive, read it
 * back, then remove the log under a removal marker. Steps hooks into ar::set_step_hook to record
 * each step that changes a folder. It can also run an action at a chosen step, such as appending
 * to the log, deleting it, asking to stop, or damaging the partial, so each way an attempt ends
 * can be forced. The real gzip and zlib's crc32 supply reference archives and trailer values. The
 * ArchiveRemembered fixture leaves a VerifiedMap entry behind for later archive calls to use.
 */
#include "archive/one_log.h"

#include <atomic>
#include <functional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "archive/gzip_file.h"
#include "archive_layout.h"
#include "testing/combat_log_writer.h"
#include "testing/temp_dir.h"

namespace {

namespace ar = agent::archive;
using ar::Outcome;
using archive_tests::LogsLayout;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the steps that changed a folder and lets a test act at one.
class Steps {
 public:
  // The hook is a plain function that reaches this object through the static current, so only one
  // Steps can be live at a time; a newer one takes over the hook from an older one.
  Steps() {
    current = this;
    ar::set_step_hook(&Steps::hook);
  }
  ~Steps() {
    // The hook is cleared before current, so archive never calls hook once current is null.
    ar::set_step_hook(nullptr);
    current = nullptr;
  }
  // Step names in the order archive reported them; at_step, when set, runs after each name is
  // recorded and receives that name.
  std::vector<std::string> seen;
  std::function<void(std::string_view)> at_step;

  // Counts one step name; the tests check "made the partial" against zero to show that no
  // compression happened.
  int count(std::string_view step) const { return static_cast<int>(std::count(seen.begin(), seen.end(), step)); }

 private:
  static void hook(const char* step) {
    // The step is recorded before at_step runs, so it is listed even when the action fails an
    // assertion.
    current->seen.emplace_back(step);
    if (current->at_step) current->at_step(step);
  }
  static inline Steps* current = nullptr;
};

// A reference gzip member for the given bytes. The -n flag leaves out the name and time, so the
// output depends only on the bytes. gzip reads from a file, so the bytes go through scratch, which
// is removed afterwards and can be reused.
std::string gzip_of(std::string_view bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  auto out = run_shell("gzip -n -c " + archive_tests::quoted(scratch));
  fs::remove(scratch);
  return out;
}

// zlib's crc32 with a zero start gives the plain CRC-32, the value a gzip trailer stores.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads four bytes at `at` as a little-endian number, building it from the highest byte down: the
// bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Gives the first name ending in .partial, or nullopt when there is none. The error_code overload
// turns an unreadable folder into an empty listing instead of an exception.
std::optional<fs::path> partial_in(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().native().ends_with(".partial")) return entry.path();
  }
  return std::nullopt;
}

TEST(ArchiveOneLog, ALogBecomesOneGzipMemberThatReadsBackAsTheLog) {
  LogsLayout layout;
  const auto log = layout.add_log("WoWCombatLog-121220_193000.txt", testing_support::short_combat_log(), 2h);
  const std::string original = read_file(log);
  // The folder is made here, as a pass makes it before archiving.
  fs::create_directories(layout.folder);
  const auto candidate = layout.candidate(log);
  ar::VerifiedMap verified;
  std::atomic<bool> stop{false};
  Steps steps;

  const auto outcome = ar::archive(candidate, layout.folder, verified, stop);

  const auto archive = layout.archive_of(log);
  ASSERT_TRUE(fs::exists(archive));
  // Archived carries the log, the archive path, the log's size and the archive's size on disk.
  EXPECT_EQ(outcome, (Outcome{Outcome::Archived{log, archive, original.size(), fs::file_size(archive)}}));
  EXPECT_FALSE(fs::exists(log)) << "removed once the archive was read back";
  EXPECT_TRUE(archive_tests::gzip_tests_whole(archive));
  int status = -1;
  EXPECT_TRUE(archive_tests::gunzip(archive, &status) == original);
  EXPECT_EQ(status, 0);

  // The header: no flags, time 0, extra flags 0, operating system 255; the
  // member's trailer ends the file.
  const std::string bytes = read_file(archive);
  // A gzip member needs at least a 10-byte header and an 8-byte trailer, so the trailer reads
  // below stay inside the string.
  ASSERT_GT(bytes.size(), 18u);
  // The file is checked against the exported header and against literal bytes, so a change to
  // either one shows up.
  EXPECT_EQ(bytes.substr(0, 10), std::string(reinterpret_cast<const char*>(ar::archive_header), 10));
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The trailer holds the CRC-32 of the log eight bytes from the end and its length four bytes
  // from the end, both little-endian.
  EXPECT_EQ(le32(bytes, bytes.size() - 8), crc_of(original));
  EXPECT_EQ(le32(bytes, bytes.size() - 4), original.size());
  EXPECT_LT(bytes.size(), original.size() / 5) << "compressed";

  EXPECT_EQ(layout.archive_folder_names(), (std::vector<std::string>{archive.filename().string()}));
  // No verified entry is kept once the log is gone; compare ArchiveRemembered, where the log stays
  // and one is kept.
  EXPECT_TRUE(verified.empty());
  // The removal marker is made before the log is removed and taken away after it, so a log never
  // goes without a marker standing for it.
  EXPECT_EQ(steps.seen,
            (std::vector<std::string>{"made the partial", "wrote the partial", "named the archive",
                                      "made the removal marker", "removed the log", "removed the removal marker"}));
}

// partial_name appends ".gz.<pid>-<counter>.partial". The counter rises by one on each call, so
// two partials in one process never share a name, and the pid keeps them apart from other
// processes.
TEST(ArchiveOneLog, PartialNamesAreUniqueInTheProcess) {
  const std::regex form(R"(WoWCombatLog-1\.txt\.gz\.(\d+)-(\d+)\.partial)");
  std::smatch first, second;
  const auto a = ar::partial_name("WoWCombatLog-1.txt");
  const auto b = ar::partial_name("WoWCombatLog-1.txt");
  ASSERT_TRUE(std::regex_match(a, first, form)) << a;
  ASSERT_TRUE(std::regex_match(b, second, form)) << b;
  EXPECT_EQ(first[1], std::to_string(getpid()));
  EXPECT_EQ(std::stoull(second[2]), std::stoull(first[2]) + 1);
}

// Something already at the archive's name is never written over, and the log
// goes only when it holds exactly the log as one gzip member.
TEST(ArchiveOneLog, AnArchiveAlreadyThereIsUsedOnlyWhenItIsACopy) {
  // make builds whatever sits at the archive's name before archiving; archived says whether
  // archive should take it as a copy of the log.
  struct Case {
    const char* name;
    std::function<void(const fs::path& archive, const std::string& log, const fs::path& scratch)> make;
    bool archived;
  };
  // Cutting six bytes keeps the data but loses most of the eight-byte trailer. Two members that
  // together decode to the log still don't count as a copy, and neither do a pipe or a dangling
  // link.
  const Case cases[] = {
      {"gzip's own copy of the log", [](auto& a, auto& log, auto& s) { write_file(a, gzip_of(log, s)); }, true},
      {"another log", [](auto& a, auto&, auto& s) { write_file(a, gzip_of("another log\n", s)); }, false},
      {"a copy cut short",
       [](auto& a, auto& log, auto& s) {
         auto copy = gzip_of(log, s);
         write_file(a, copy.substr(0, copy.size() - 6));
       },
       false},
      {"a copy with bytes after it", [](auto& a, auto& log, auto& s) { write_file(a, gzip_of(log, s) + "trailing"); },
       false},
      {"a copy in two gzip members",
       [](auto& a, auto& log, auto& s) {
         write_file(a, gzip_of(log.substr(0, 1000), s) + gzip_of(log.substr(1000), s));
       },
       false},
      {"a pipe", [](auto& a, auto&, auto&) { ASSERT_EQ(mkfifo(a.c_str(), 0644), 0); }, false},
      {"a link to nowhere", [](auto& a, auto&, auto&) { fs::create_symlink("nowhere.gz", a); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogsLayout layout;
    // The log is over 5000 bytes, so the two-member case splits it at byte 1000, well inside it.
    const auto log = layout.add_log("WoWCombatLog-121220_193000.txt", std::string(5000, 'x') + "the log\n", 2h);
    const std::string original = read_file(log);
    fs::create_directories(layout.folder);
    const auto archive = layout.archive_of(log);
    c.make(archive, original, layout.dir / "scratch");
    // Only a regular file is read; opening a pipe to read would block, and a dangling link can't
    // be read, so both give an empty string.
    const auto before = fs::symlink_status(archive).type() == fs::file_type::regular ? read_file(archive) : "";
    ar::VerifiedMap verified;
    std::atomic<bool> stop{false};
    Steps steps;

    const auto outcome = ar::archive(layout.candidate(log), layout.folder, verified, stop);

    // Even an accepted copy is used as it stands, not compressed again.
    EXPECT_EQ(steps.count("made the partial"), 0) << "never compressed again";
    if (c.archived) {
      // The archived size is the size of the copy that was already there.
      EXPECT_EQ(outcome, (Outcome{Outcome::Archived{log, archive, original.size(), before.size()}}));
      EXPECT_FALSE(fs::exists(log));
    } else {
      EXPECT_EQ(
          outcome,
          (Outcome{Outcome::Failed{log, archive.string() + " is already there and isn't a copy of it (left alone)"}}));
      EXPECT_EQ(read_file(log), original);
    }
    if (!before.empty()) {
      EXPECT_EQ(read_file(archive), before) << "left as it was";
    }
    // symlink_status doesn't follow links, so the dangling link counts as still there: nothing at
    // the archive's name is ever removed.
    EXPECT_TRUE(fs::symlink_status(archive).type() != fs::file_type::not_found);
    EXPECT_EQ(layout.archive_folder_names(), (std::vector<std::string>{archive.filename().string()}));
  }
}

TEST(ArchiveOneLog, EachWayANewArchiveEnds) {
  struct Case {
    const char* name;
    // Acts on the layout before archiving and at each step; gives the outcome
    // expected from the log and the archive paths.
    std::function<void(LogsLayout&, const fs::path& log, std::atomic<bool>& stop, Steps&)> set_up;
    std::function<Outcome(const fs::path& log, const fs::path& archive)> expected;
    bool log_kept;
    // What the archive's name holds afterwards: nothing, the log, or other bytes.
    enum { None, TheLog, Other } archive;
  };
  // Wraps act so that it runs only when the named step is reported.
  auto at = [](const char* step, std::function<void()> act) {
    return [step, act](std::string_view seen) {
      if (seen == step) act();
    };
  };
  const Case cases[] = {
      {"appended to while it is compressed",
       [at](LogsLayout&, const fs::path& log, std::atomic<bool>&, Steps& steps) {
         // The log grows after compression started; archive compares it with the candidate, gives
         // Changed, and keeps the log with its extra line and no archive.
         steps.at_step = at("made the partial", [log] { testing_support::append_file(log, "one more line\n"); });
       },
       [](auto& log, auto&) { return Outcome{Outcome::Changed{log}}; }, true, Case::None},
      {"stop asked while it is compressed",
       [at](LogsLayout&, const fs::path&, std::atomic<bool>& stop, Steps& steps) {
         steps.at_step = at("made the partial", [&stop] { stop = true; });
       },
       [](auto& log, auto&) { return Outcome{Outcome::Quitting{log}}; }, true, Case::None},
      {"deleted before it is opened",
       [](LogsLayout&, const fs::path& log, std::atomic<bool>&, Steps&) { fs::remove(log); },
       [](auto& log, auto&) {
         // Nothing could be opened, so Moved carries no archive.
         return Outcome{Outcome::Moved{log, std::nullopt}};
       },
       false, Case::None},
      {"deleted while it is compressed",
       [at](LogsLayout&, const fs::path& log, std::atomic<bool>&, Steps& steps) {
         // The log disappears while it is compressed; the archive is still named and holds the
         // whole original, so Moved points at it.
         steps.at_step = at("made the partial", [log] { fs::remove(log); });
       },
       [](auto& log, auto& archive) {
         return Outcome{Outcome::Moved{log, archive}};
       },
       false, Case::TheLog},
      {"rewritten after it was listed",
       [](LogsLayout& layout, const fs::path& log, std::atomic<bool>&, Steps&) {
         // Same bytes, so it compresses as listed, but a newer time.
         archive_tests::set_modified(log, layout.now - 1h);
       },
       [](auto& log, auto&) { return Outcome{Outcome::Changed{log}}; }, true, Case::TheLog},
      {"another pass holds the removal marker",
       [](LogsLayout& layout, const fs::path& log, std::atomic<bool>&, Steps&) {
         // An existing removal marker makes archive stop short of removing the log: the archive is
         // made and the log is kept as Claimed.
         write_file(layout.archive_of(log).string() + ".removing", "");
       },
       [](auto& log, auto&) { return Outcome{Outcome::Claimed{log}}; }, true, Case::TheLog},
      {"an archive appears before the partial is named",
       [at](LogsLayout& layout, const fs::path& log, std::atomic<bool>&, Steps& steps) {
         // Naming refuses to replace a file that appears at the archive's name; the error text
         // comes from the system's message for the existing file, and the other file is left as it
         // was.
         steps.at_step = at("wrote the partial", [&layout, log] { write_file(layout.archive_of(log), "another's"); });
       },
       [](auto& log, auto& archive) {
         return Outcome{Outcome::Failed{log, "naming the archive " + archive.string() + ": File exists"}};
       },
       true, Case::Other},
      {"the partial is cut short before it is read back",
       [at](LogsLayout& layout, const fs::path&, std::atomic<bool>&, Steps& steps) {
         // Four bytes are cut from the partial's end, so reading it back finds the gzip data
         // short, and the partial is not left behind.
         steps.at_step = at("wrote the partial", [&layout] {
           auto partial = *partial_in(layout.folder);
           fs::resize_file(partial, fs::file_size(partial) - 4);
         });
       },
       [](auto& log, auto&) {
         return Outcome{Outcome::Failed{log, "reading the archive back: the gzip data ends early"}};
       },
       true, Case::None},
      {"bytes are added to the partial before it is read back",
       [at](LogsLayout& layout, const fs::path&, std::atomic<bool>&, Steps& steps) {
         steps.at_step =
             at("wrote the partial", [&layout] { testing_support::append_file(*partial_in(layout.folder), "x"); });
       },
       [](auto& log, auto&) {
         return Outcome{Outcome::Failed{log, "reading the archive back: there are bytes after the gzip data"}};
       },
       true, Case::None},
      {"the partial is removed before it is read back",
       [at](LogsLayout& layout, const fs::path&, std::atomic<bool>&, Steps& steps) {
         steps.at_step = at("wrote the partial", [&layout] { fs::remove(*partial_in(layout.folder)); });
       },
       [](auto& log, auto&) {
         return Outcome{Outcome::Failed{log, "reading the archive back: it's gone"}};
       },
       true, Case::None},
  };
  const std::string& original = testing_support::short_combat_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogsLayout layout;
    const auto log = layout.add_log("WoWCombatLog-121220_193000.txt", original, 2h);
    fs::create_directories(layout.folder);
    const auto candidate = layout.candidate(log);
    const auto archive = layout.archive_of(log);
    ar::VerifiedMap verified;
    std::atomic<bool> stop{false};
    Steps steps;
    // set_up runs after the candidate was listed, so any change it makes is one archive has to
    // notice.
    c.set_up(layout, log, stop, steps);

    const auto outcome = ar::archive(candidate, layout.folder, verified, stop);

    EXPECT_EQ(outcome, c.expected(log, archive));
    if (c.log_kept) {
      // Only the appended case expects the extra line in the kept log.
      EXPECT_EQ(read_file(log), original + (std::string(c.name).starts_with("appended") ? "one more line\n" : ""));
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
    EXPECT_FALSE(partial_in(layout.folder)) << "no partial is left";
    // In the marker case the test made the marker itself, so it is allowed to remain.
    EXPECT_FALSE(fs::exists(archive.string() + ".removing") && !std::string(c.name).starts_with("another pass"))
        << "no marker is left";
    switch (c.archive) {
      case Case::None: EXPECT_FALSE(fs::exists(archive)); break;
      case Case::TheLog: EXPECT_TRUE(archive_tests::gunzip(archive) == original); break;
      case Case::Other: EXPECT_EQ(read_file(archive), "another's"); break;
    }
  }
}

// A log archived while another pass held its removal marker: the archive is
// made and remembered as verified, the log kept.
class ArchiveRemembered : public ::testing::Test {
 protected:
  // The marker makes archive return Claimed. That leaves the archive and a verified entry keyed by
  // the log, with the archive path, the listed time, the size, the key and the CRC. The marker is
  // removed so the tests' own calls can go on to removing the log.
  void SetUp() override {
    fs::create_directories(layout.folder);
    write_file(marker, "");
    ASSERT_EQ(ar::archive(candidate, layout.folder, verified, stop), (Outcome{Outcome::Claimed{log}}));
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified.at(log),
              (ar::Verified{archive, candidate.modified, original.size(), candidate.key, crc_of(original)}));
    fs::remove(marker);
  }

  LogsLayout layout;
  const std::string original = std::string(100000, 'a');
  // Members start in declaration order: the layout exists before the log is added, and the log
  // before it is listed as candidate.
  const fs::path log = layout.add_log("WoWCombatLog-121220_193000.txt", original, 2h);
  const ar::Candidate candidate = layout.candidate(log);
  const fs::path archive = layout.archive_of(log);
  const fs::path marker = archive.string() + ".removing";
  ar::VerifiedMap verified;
  std::atomic<bool> stop{false};
};

// With a verified entry, archive removes the log without compressing it again, and the entry goes
// with the log.
TEST_F(ArchiveRemembered, TheLogGoesWithoutCompressingItAgain) {
  Steps steps;
  EXPECT_EQ(ar::archive(candidate, layout.folder, verified, stop),
            (Outcome{Outcome::Archived{log, archive, original.size(), fs::file_size(archive)}}));
  EXPECT_EQ(steps.count("made the partial"), 0);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(verified.empty());
}

// The archive is replaced after it was verified. The first call finds the entry no longer matches,
// keeps the log and drops the entry. The second call then treats the file like any unknown one and
// refuses it.
TEST_F(ArchiveRemembered, AnArchiveChangedSinceKeepsTheLog) {
  write_file(archive, gzip_of("something else", layout.dir / "scratch"));
  const std::string changed = read_file(archive);
  EXPECT_EQ(ar::archive(candidate, layout.folder, verified, stop),
            (Outcome{Outcome::Failed{
                log, archive.string() + " no longer holds the log (changed after it was written): the log is kept"}}));
  EXPECT_TRUE(verified.empty());
  EXPECT_EQ(
      ar::archive(candidate, layout.folder, verified, stop),
      (Outcome{Outcome::Failed{log, archive.string() + " is already there and isn't a copy of it (left alone)"}}));
  EXPECT_EQ(read_file(log), original);
  EXPECT_EQ(read_file(archive), changed);
}

TEST(ArchiveOneLog, ALogThatCantBeRemovedIsKeptAndTriedAgain) {
  // Root may remove anything: a folder where the log was listed stands for a
  // log that can't be removed.
  LogsLayout layout;
  const auto log = layout.logs / "WoWCombatLog-121220_193000.txt";
  fs::create_directory(log);
  fs::create_directories(layout.folder);
  const auto candidate = layout.candidate(log);
  // The candidate's size comes from the directory's own status; a string of that many bytes makes
  // a verified entry that matches the listing.
  const std::string bytes(candidate.size, 'b');
  const auto archive = layout.archive_of(log);
  write_file(archive, gzip_of(bytes, layout.dir / "scratch"));
  ar::VerifiedMap verified{{log, {archive, candidate.modified, candidate.size, candidate.key, crc_of(bytes)}}};
  std::atomic<bool> stop{false};

  for (int pass = 0; pass < 2; ++pass) {
    // Removal fails with the system's message for a directory; the archive stays and archive gives
    // KeptOpen.
    EXPECT_EQ(ar::archive(candidate, layout.folder, verified, stop),
              (Outcome{Outcome::KeptOpen{log, archive, "Is a directory"}}));
    EXPECT_EQ(verified.size(), 1u) << "still known, so the next pass settles it at once";
    EXPECT_FALSE(fs::exists(archive.string() + ".removing"));
  }
}

TEST(ArchiveOneLog, ReadingBackStopsWhenAsked) {
  LogsLayout layout;
  const auto log = layout.add_log("WoWCombatLog-121220_193000.txt", "a log\n", 2h);
  std::atomic<bool> stop{true};
  // digest gives the size and CRC of an opened file. A stop set beforehand ends it with Stopped,
  // and a missing file gives Gone; for "a log\n" it gives six bytes.
  auto seen = ar::digest(ar::open_regular(log), false, stop);
  ASSERT_FALSE(seen);
  EXPECT_TRUE(seen.error().is<ar::fail::Stopped>());
  stop = false;
  EXPECT_EQ(ar::digest(ar::open_regular(log), false, stop), (ar::Digest{6, crc_of("a log\n")}));
  EXPECT_TRUE(ar::digest(ar::open_regular(layout.logs / "missing"), false, stop).error().is<ar::fail::Gone>());
}

}  // namespace
