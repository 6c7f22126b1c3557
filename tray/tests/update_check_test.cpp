// The update check: the manifest and the offer it makes, minisign signatures
// as the minisign command itself judges them, the getter's restriction to the
// update server, and whole checks against the update server stand-in.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "testing/temp_dir.h"
#include "testing/update_fetcher.h"
#include "testing/update_server.h"
#include "update/check.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/version.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;
using testing_support::base64;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::UpdateFetcher;
using testing_support::UpdateServer;
using testing_support::write_file;

const fs::path fixtures = fs::path(MORVISH_SOURCE_DIR) / "tray" / "tests" / "fixtures" / "update";
const std::string package_name = "Morvish-0.11.0-macos.tar.gz";

// Decodes standard padded base64, recording a failure if libsodium rejects it. The buffer starts
// as long as the text, which is always enough because decoding only shrinks, and is then cut to
// the decoded length.
std::string decoded(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// A fixture file as the manifest or the key list carries it.
std::string boxed(const std::string& name) { return base64(read_file(fixtures / name)); }

// Only for version text known to parse: the result is dereferenced without a check.
Version version(const char* text) { return *parse_version(text); }

// A success is shown as "(no error)", so expecting an error where there is none fails with
// readable text instead of reaching for an error that isn't there.
std::string error_text(const auto& outcome) { return outcome ? std::string("(no error)") : outcome.error().display(); }

// ---- the manifest and the offer ----------------------------------------------------------------

std::string manifest_with(const std::string& version, const std::string& entries, const std::string& more = "") {
  // The optional tail goes after the platforms object and inside the outer object, so a case can
  // add keys such as "notes" or "extra" beside version and platforms.
  return R"({"version": ")" + version + R"(", "platforms": {)" + entries + "}" + more + "}";
}
std::string entry(const std::string& platform, const std::string& format = "app") {
  // The signature is padded with blanks on both sides so every offer can check that they are
  // trimmed.
  return "\"" + platform +
         R"(": {"url": "https://updates.morvish.app/Morvish-x-macos.tar.gz", "signature": " c2ln  ", "format": ")" +
         format + "\"}";
}

// Each case gives either an expected version, no offer, or an exact refusal text; the installed
// version is always 0.10.0 and this system is macos-x86_64 installing "app". In the C++ source
// "\\t" and "\\n" become JSON escapes, so the manifest's string itself holds a tab or newline.
TEST(UpdateOffer, TheNewestVersionForThisSystemOrWhyNot) {
  const std::string mine = entry("macos-x86_64");
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> offered;  // the version offered; none: no offer
    std::string error = {};              // the refusal's text, when there is one
  } cases[] = {
      {"newer", manifest_with("0.11.0", mine), "0.11.0"},
      {"a leading v", manifest_with("v1.2.0", mine), "1.2.0"},
      {"surrounding blanks", manifest_with(" 1.2.0\\t", mine), "1.2.0"},
      {"build metadata of the same version", manifest_with("0.10.0+1", mine), "0.10.0+1"},
      {"the same version", manifest_with("0.10.0", mine), std::nullopt},
      {"an older one", manifest_with("0.9.12", mine), std::nullopt},
      {"a pre-release, however new", manifest_with("1.2.0-beta.1", mine), std::nullopt},
      {"no entry for this system", manifest_with("0.11.0", entry("macos-arm64")), std::nullopt},
      {"no platforms", R"({"version": "0.11.0"})", std::nullopt},
      {"platforms null", R"({"version": "0.11.0", "platforms": null})", std::nullopt},
      {"the format in capitals", manifest_with("0.11.0", entry("macos-x86_64", "APP")), "0.11.0"},
      {"a platform named twice: the later counts", manifest_with("0.11.0", entry("macos-x86_64", "zip") + "," + mine),
       "0.11.0"},
      {"white space after the object", manifest_with("0.11.0", mine) + " \n", "0.11.0"},
      {"an upper-case V", manifest_with(" V1.2.0", mine), std::nullopt,
       R"(the update manifest's version " V1.2.0" isn't a version: the major number isn't a number)"},
      {"two leading v", manifest_with("vv1.2.0", mine), std::nullopt,
       R"(the update manifest's version "vv1.2.0" isn't a version: the major number isn't a number)"},
      {"two numbers", manifest_with("1.2", mine), std::nullopt,
       R"(the update manifest's version "1.2" isn't a version: it needs three numbers (major.minor.patch))"},
      {"a leading zero", manifest_with("1.02.0", mine), std::nullopt,
       R"(the update manifest's version "1.02.0" isn't a version: the minor number has a leading zero)"},
      {"another format", manifest_with("0.11.0", entry("macos-x86_64", "zip")), std::nullopt,
       R"(the update for this system is a "zip" package, not the "app" this system installs)"},
      {"no signature, even for another system",
       manifest_with("0.11.0", mine + R"(, "linux": {"url": "u", "format": "app"})"), std::nullopt,
       R"(the update manifest can't be read: platforms.linux: missing "signature")"},
      {"the version twice", R"({"version": "0.11.0", "version": "0.12.0"})", std::nullopt,
       "the update manifest can't be read: duplicate key at /version"},
      {"a key of an entry twice",
       R"({"version": "0.11.0", "platforms": {"macos-x86_64": {"url": "a", "url": "b", "signature": "s", "format": "app"}}})",
       std::nullopt, "the update manifest can't be read: duplicate key at /platforms/macos-x86_64/url"},
      {"platforms twice", R"({"version": "0.11.0", "platforms": {}, "platforms": {}})", std::nullopt,
       "the update manifest can't be read: duplicate key at /platforms"},
      {"a key nothing reads twice", manifest_with("0.11.0", mine, R"(, "extra": 1, "extra": 2)"), std::nullopt,
       "the update manifest can't be read: duplicate key at /extra"},
      {"a key nothing reads twice in an entry",
       R"({"version": "0.11.0", "platforms": {"macos-x86_64": {"url": "a", "signature": "s", "format": "app", "size": 1, "size": 2}}})",
       std::nullopt, "the update manifest can't be read: duplicate key at /platforms/macos-x86_64/size"},
      {"a key twice in an entry for another system",
       manifest_with("0.11.0", mine + R"(, "linux": {"url": "u", "signature": "s", "format": "app", "x": 1, "x": 1})"),
       std::nullopt, "the update manifest can't be read: duplicate key at /platforms/linux/x"},
      {"a key twice inside a value nothing reads", manifest_with("0.11.0", mine, R"(, "extra": {"a": 1, "a": 2})"),
       std::nullopt, "the update manifest can't be read: duplicate key at /extra/a"},
      {"no version", R"({"platforms": {}})", std::nullopt, R"(the update manifest can't be read: missing "version")"},
      {"a number for the version", R"({"version": 11})", std::nullopt,
       R"(the update manifest can't be read: "version" should be a string)"},
      {"not an object", R"(["0.11.0"])", std::nullopt,
       "the update manifest can't be read: the manifest should be an object"},
      {"a byte-order mark before the object", "\xEF\xBB\xBF" + manifest_with("0.11.0", mine), std::nullopt,
       "the update manifest can't be read: a byte-order mark at line 1, column 1"},
      {"a NUL and more after the object", manifest_with("0.11.0", mine) + std::string("\0{junk", 6), std::nullopt,
       "the update manifest can't be read: a NUL byte at line 1, column " +
           std::to_string(manifest_with("0.11.0", mine).size() + 1)},
  };
  // A case with error text only compares the display text. Every other case must parse, and then
  // must or must not hold an offer.
  for (const auto& c : cases) {
    auto got = offer(c.manifest, version("0.10.0"), "macos-x86_64", "app");
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(got), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    ASSERT_EQ(got->has_value(), c.offered.has_value()) << c.name;
    if (!c.offered) continue;
    EXPECT_EQ((*got)->version.text(), *c.offered) << c.name;
    EXPECT_EQ((*got)->format, "app") << c.name;
    // The offer's signature is the padded " c2ln  " of the entry, trimmed.
    EXPECT_EQ((*got)->signature, "c2ln") << c.name << ": without surrounding white space";
  }

  // Text after the object that isn't white space makes the manifest unreadable. Here only the kind
  // of error is checked, not its wording.
  auto unreadable = offer("{\"version\": \"0.11.0\"} x", version("0.10.0"), "macos-x86_64", "app");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<UpdateError::ManifestUnreadable>()) << unreadable.error().display();
}

TEST(UpdateOffer, NotesAreKeptOnlyWhenTheySaySomething) {
  // Builds a manifest whose notes are the given JSON string text and returns the offer's notes;
  // value() fails the test if the check refuses.
  auto with_notes = [](const std::string& notes) {
    auto got = offer(manifest_with("0.11.0", entry("macos-x86_64"), R"(, "notes": ")" + notes + "\""),
                     version("0.10.0"), "macos-x86_64", "app");
    return got.value()->notes;
  };
  // Notes that say something are kept as they are, leading blanks and the decoded newline
  // included; notes of only white space become no notes.
  EXPECT_EQ(with_notes("  Faster uploads.\\n"), "  Faster uploads.\n");
  EXPECT_EQ(with_notes(" \\n\\t "), std::nullopt);
}

TEST(UpdateVersion, ReleasesCompareByNumbersThenBuildMetadata) {
  // Strictly ascending: numbers decide first; the same numbers without build metadata come before
  // any; numeric metadata compares as numbers (+2 < +10) and before alphanumeric (+10 < +a); a
  // shorter metadata prefix comes first (+a < +a.1).
  const char* ordered[] = {"0.9.9",    "0.10.0",     "0.10.0+1", "0.10.0+2", "0.10.0+10",
                           "0.10.0+a", "0.10.0+a.1", "0.10.1",   "0.11.0",   "1.0.0"};
  // Each neighbouring pair is checked both ways, and each version against itself, so the ordering
  // is shown to be consistent.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(compare_release(version(ordered[i]), version(ordered[i + 1])) < 0)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_release(version(ordered[i + 1]), version(ordered[i])) > 0)
        << ordered[i + 1] << " > " << ordered[i];
    EXPECT_TRUE(compare_release(version(ordered[i]), version(ordered[i])) == 0) << ordered[i];
  }
  // text() gives back the version as written, pre-release and build metadata included.
  EXPECT_EQ(version("1.2.3-rc.1+build.7").text(), "1.2.3-rc.1+build.7");
  // Each is refused: too few or too many numbers, leading zeros, an empty pre-release or build
  // part, an empty identifier, a non-digit, a number too large, and a blank.
  for (const char* bad : {"", "1", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.x",
                          "99999999999999999999.0.0", "1.2.3-a b"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

// ---- signatures, as minisign judges them -----------------------------------------------------------

// Whether the minisign command accepts the signature of the data under the
// key, insisting on a prehashed signature (-H).
bool minisign_accepts(const fs::path& key, const fs::path& data, const fs::path& signature, bool prehashed = true) {
  // -V verifies, -q quiets output, -p names the public-key file, -m the data and -x the signature
  // file.
  std::vector<std::string> args = {"-V", "-q", "-p", key.native(), "-m", data.native(), "-x", signature.native()};
  // -H goes right after -V so minisign refuses any signature that isn't prehashed.
  if (prehashed) args.insert(args.begin() + 1, "-H");
  auto ran = agent::platform::run("minisign", args);
  EXPECT_TRUE(ran.has_value()) << "the minisign command can't run";
  // A command that can't run counts as refusal, besides the failure recorded above.
  return ran && ran->success();
}

// The signature file with one of its lines replaced.
std::string with_line(const std::string& file, std::size_t number, const std::string& line) {
  // Only lines ending in a newline are kept, and each is written back with one, so the replaced
  // file keeps the usual four-line, newline-terminated shape. at() fails loudly on a line that
  // isn't there.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(file.substr(start, end - start));
  lines.at(number) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Lines count from 0: in a minisign signature file 0 is the untrusted comment, 1 the signature, 2
// the trusted comment and 3 the global signature.
std::string line_of(const std::string& file, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < number; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The base64 line with one of its decoded bytes changed.
std::string flipped(const std::string& line, std::size_t at, unsigned char mask = 0x01) {
  // The line is decoded, one byte is XORed with the mask and the result is re-encoded, so the line
  // stays valid base64 but signs nothing.
  std::string bytes = decoded(line);
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ mask);
  return base64(bytes);
}

// Each case is judged twice: by the minisign command on files in a temporary directory, and by
// verify on the same bytes boxed in base64 as the manifest carries them. The two must agree.
TEST(UpdateSignature, AcceptedAndRefusedAsMinisignSays) {
  TempDir dir;
  const std::string data = read_file(fixtures / package_name);
  const std::string prehashed = read_file(fixtures / "prehashed.minisig");
  const std::string key_a = fixtures / "key-a.pub", key_b = fixtures / "key-b.pub";
  // In minisign's key and signature lines the first two decoded bytes name the algorithm and the
  // next eight are the key id, so this takes key B's id.
  const std::string key_b_id = decoded(line_of(read_file(key_b), 1)).substr(2, 8);
  const std::string signature_line = line_of(prehashed, 1);
  std::string other_id = decoded(signature_line);
  // Key A's signature is relabelled with key B's id, so the id lookup succeeds under key B while
  // the signature itself still fails.
  other_id.replace(2, 8, key_b_id);

  struct Case {
    const char* name;
    std::string signature;  // the signature file
    std::string data;
    std::string key;  // the public-key file's path
    bool accepted;
  } cases[] = {
      {"prehashed", prehashed, data, key_a, true},
      {"by the other key", read_file(fixtures / "by-key-b.minisig"), data, key_a, false},
      {"by the other key, with it", read_file(fixtures / "by-key-b.minisig"), data, key_b, true},
      {"a trusted comment of our own", read_file(fixtures / "no-file-field.minisig"), data, key_a, true},
      {"legacy", read_file(fixtures / "legacy.minisig"), data, key_a, false},
      {"a flipped byte in the data", prehashed, data.substr(0, 5) + "X" + data.substr(6), key_a, false},
      {"one byte more of data", prehashed, data + "\n", key_a, false},
      {"the trusted comment changed", with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:" + package_name),
       data, key_a, false},
      {"the other key's id on this signature", with_line(prehashed, 1, base64(other_id)), data, key_b, false},
      {"a flipped byte in the signature", with_line(prehashed, 1, flipped(signature_line, 40)), data, key_a, false},
      {"a flipped byte in the global signature", with_line(prehashed, 3, flipped(line_of(prehashed, 3), 7)), data,
       key_a, false},
      {"no global signature", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1), data, key_a, false},
  };
  for (const auto& c : cases) {
    write_file(dir / "data", c.data);
    write_file(dir / "signature", c.signature);
    const bool minisign = minisign_accepts(c.key, dir / "data", dir / "signature");
    EXPECT_EQ(minisign, c.accepted) << c.name << ": minisign";
    auto ours = verify(c.data, base64(c.signature), {base64(read_file(c.key))});
    // verify must accept exactly what minisign accepts.
    EXPECT_EQ(ours.has_value(), minisign) << c.name << ": " << error_text(ours);
    // When verify wrongly accepts, the mismatch is already reported, and there is no error to look
    // at.
    if (!c.accepted && ours.has_value()) continue;
    if (c.accepted) {
      // On acceptance verify returns the trusted comment without its 17-character "trusted
      // comment: " prefix.
      EXPECT_EQ(*ours, line_of(c.signature, 2).substr(17)) << c.name << ": the trusted comment";
    } else if (ours.error().is<UpdateError::NotSigned>()) {
      EXPECT_EQ(ours.error().display(), "the update isn't signed by Morvish's update-signing key: refused") << c.name;
    }
  }
  // minisign itself takes a legacy signature unless told not to; we never do.
  EXPECT_TRUE(minisign_accepts(key_a, fixtures / package_name, fixtures / "legacy.minisig", false));
  // The legacy signature minisign accepts without -H is still refused by verify, with the
  // NotSigned wording.
  EXPECT_EQ(error_text(verify(data, boxed("legacy.minisig"), {boxed("key-a.pub")})),
            "the update isn't signed by Morvish's update-signing key: refused");
}

// Keys are tried in list order until one verifies, but a key that can't be read stops the search
// with its own error, even if a later key would verify.
TEST(UpdateSignature, KeysAreTriedInOrderAndAnUnreadableOneEndsTheSearch) {
  const std::string data = read_file(fixtures / package_name);
  const std::string signature = boxed("prehashed.minisig");
  // Key B fails on this signature, and key A, tried next, accepts it.
  EXPECT_TRUE(verify(data, signature, {boxed("key-b.pub"), boxed("key-a.pub")}).has_value());
  EXPECT_EQ(error_text(verify(data, signature, {boxed("key-b.pub")})),
            "the update isn't signed by Morvish's update-signing key: refused");
  // The unreadable first key keeps the good key A after it from being tried.
  EXPECT_EQ(error_text(verify(data, signature, {"not a key", boxed("key-a.pub")})),
            "a trusted key can't be read: not base64");
  // Valid base64 of a key file whose key line isn't a minisign key.
  EXPECT_EQ(error_text(verify(data, signature, {base64("untrusted comment: x\nRWQ=\n"), boxed("key-a.pub")})),
            "a trusted key can't be read: the key line isn't a minisign key");
  // An empty key list has its own error rather than a refusal.
  EXPECT_EQ(error_text(verify(data, signature, {})), "no update-signing key is built in");
}

// Each malformed signature is refused under key A with its reason after a common prefix.
TEST(UpdateSignature, UnreadableSignaturesSayWhy) {
  const std::string data = read_file(fixtures / package_name);
  const std::string file = read_file(fixtures / "prehashed.minisig");
  std::string other_algorithm = decoded(line_of(file, 1));
  other_algorithm[1] = 'X';
  const std::string boxed_file = base64(file);
  struct Case {
    const char* name;
    std::string signature;  // as the manifest carries it
    std::string text;
  } cases[] = {
      {"not base64", "%%%", "not base64"},
      {"base64 with a stray bit", boxed_file.substr(0, boxed_file.size() - 2) + "B=", "not base64"},
      {"base64 without its padding", base64("untrusted comment: x").substr(0, 27), "not base64"},
      {"not text", base64("\xff\xfe"), "not text"},
      {"three lines", base64(file.substr(0, file.rfind('\n', file.size() - 2) + 1)), "a signature has four lines"},
      {"no untrusted comment", base64(with_line(file, 0, "comment: x")),
       "the first line doesn't begin with \"untrusted comment: \""},
      {"no trusted comment", base64(with_line(file, 2, "comment: x")),
       "the third line doesn't begin with \"trusted comment: \""},
      {"another algorithm", base64(with_line(file, 1, base64(other_algorithm))),
       "the signature's algorithm is unknown"},
      {"a short signature line", base64(with_line(file, 1, base64("EDshort"))),
       "the signature line isn't a minisign signature"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(verify(data, c.signature, {boxed("key-a.pub")})),
              "the update's signature can't be read: " + c.text)
        << c.name;
  // White space around the whole, and carriage returns in it, are fine.
  std::string crlf;
  // Every newline becomes a carriage return and newline, so each line in the decoded file ends in
  // "\r\n".
  for (char ch : file) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // White space before and after the base64 is accepted too.
  EXPECT_TRUE(verify(data, " \n" + base64(crlf) + "\n", {boxed("key-a.pub")}).has_value());
}

TEST(UpdateSignature, TheTrustedCommentMustNameThisFileAndVersion) {
  // Reads a fixture's trusted comment without its 17-character prefix.
  auto comment_of = [](const std::string& name) { return line_of(read_file(fixtures / name), 2).substr(17); };
  // Only the URL and version are set, since those are all the file check reads; the URL's last
  // segment is the file name.
  auto offer_of = [](const std::string& file, const char* v) {
    Offer o;
    o.url = "https://updates.morvish.app/releases/" + file;
    o.version = version(v);
    return o;
  };
  // The prehashed fixture names exactly this package, so its comment matches the 0.11.0 offer.
  EXPECT_TRUE(check_signed_file(offer_of(package_name, "0.11.0"), comment_of("prehashed.minisig")).has_value());
  // A version with build metadata matches when the file name carries the same text.
  EXPECT_TRUE(check_signed_file(offer_of("Morvish-0.11.0+7-macos.tar.gz", "0.11.0+7"),
                                "timestamp:1\tfile:Morvish-0.11.0+7-macos.tar.gz")
                  .has_value());
  struct Case {
    std::string comment;
    std::string file;
    const char* version;
    std::string text;
  } cases[] = {
      {comment_of("other-version.minisig"), package_name, "0.11.0",
       "the signature is for \"Morvish-0.12.0-macos.tar.gz\", not Morvish-0.11.0-macos.tar.gz 0.11.0: refused"},
      {comment_of("no-file-field.minisig"), package_name, "0.11.0",
       "the signature is for \"\", not Morvish-0.11.0-macos.tar.gz 0.11.0: refused"},
      {comment_of("no-version.minisig"), "Morvish-macos.tar.gz", "0.11.0",
       "the signature is for \"Morvish-macos.tar.gz\", not Morvish-macos.tar.gz 0.11.0: refused"},
      {comment_of("prehashed.minisig"), package_name, "0.11.1",
       "the signature is for \"Morvish-0.11.0-macos.tar.gz\", not Morvish-0.11.0-macos.tar.gz 0.11.1: refused"},
      {"file:", package_name, "0.11.0", "the signature is for \"\", not Morvish-0.11.0-macos.tar.gz 0.11.0: refused"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(check_signed_file(offer_of(c.file, c.version), c.comment)), c.text) << c.comment;
}

// ---- the getter ------------------------------------------------------------------------------

TEST(UpdateFetch, OnlyTheUpdateServersHttpsOriginIsAsked) {
  // A default Fetcher is bound to the update server's https origin; the address and user agent are
  // fixed, the agent carrying the build's version.
  const Fetcher fetcher;
  EXPECT_EQ(fetcher.manifest_address(), "https://updates.morvish.app/latest/update.json");
  EXPECT_EQ(fetcher.user_agent(), "morvish-agent/" MORVISH_VERSION " (macos; tray)");
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://updates.morvish.app/latest/update.json",
       "http://updates.morvish.app/latest/update.json isn't https: refused"},
      {"", " isn't https: refused"},
      {"HTTPS://updates.morvish.app/x", "HTTPS://updates.morvish.app/x isn't https: refused"},
      {"https://updates.morvish.app:443/x", "https://updates.morvish.app:443/x isn't on updates.morvish.app: refused"},
      {"https://Updates.Morvish.app/x", "https://Updates.Morvish.app/x isn't on updates.morvish.app: refused"},
      // Shown without its user-info.
      {"https://user@updates.morvish.app/x",
       "https://\u2026@updates.morvish.app/x isn't on updates.morvish.app: refused"},
      {"https://updates.morvish.app.example.com/x",
       "https://updates.morvish.app.example.com/x isn't on updates.morvish.app: refused"},
      {"https://updates.morvish.app", "https://updates.morvish.app isn't on updates.morvish.app: refused"},
      {"https://example.com/updates.morvish.app/x",
       "https://example.com/updates.morvish.app/x isn't on updates.morvish.app: refused"},
  };
  // The same refusal texts hold whatever the size and time limits passed here.
  for (const auto& c : cases) EXPECT_EQ(error_text(fetcher.get(c.url, 10, std::chrono::seconds(1))), c.text) << c.url;
}

// ---- whole checks against the update server stand-in ---------------------------------------------

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    package_ = read_file(fixtures / package_name);
    server_.put("/releases/" + package_name, package_);
  }

  std::string package_url(const std::string& name = package_name) const { return server_.url() + "/releases/" + name; }
  void offer_package(const std::string& signature_fixture = "prehashed.minisig") {
    server_.set_manifest(UpdateServer::manifest("0.11.0", package_url(), boxed(signature_fixture)));
  }

  std::vector<CheckResult> check(std::vector<std::string> keys) const {
    std::vector<CheckResult> posted;
    CheckSpec spec{UpdateFetcher::at(server_), version("0.10.0"), "macos-x86_64", "app", std::move(keys)};
    run_check(spec, [&](CheckResult r) { posted.push_back(std::move(r)); });
    return posted;
  }
  // Trusts key A alone, the key that signed the prehashed fixture.
  std::vector<CheckResult> check() const { return check({boxed("key-a.pub")}); }

  static CheckResult found() { return {CheckResult::Found{"0.11.0"}}; }
  static CheckResult failed(std::string text) { return {CheckResult::Failed{std::move(text)}}; }

  std::size_t package_requests() const {
    std::size_t n = 0;
    // Counts requests for packages, adding each path test's true as 1, so tests can tell whether a
    // package was fetched.
    for (const auto& s : server_.seen()) n += s.path.starts_with("/releases/");
    return n;
  }

  UpdateServer server_;
  std::string package_;
};

// A successful check posts two results: Found, then Verified with the downloaded bytes and the
// offer they were checked against.
TEST_F(UpdateCheck, FindsDownloadsAndVerifiesANewerPackage) {
  offer_package();
  auto posted = check();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], found());
  const auto* verified = posted[1].get_if<Verified>();
  // When the second result isn't Verified, the failure's text is shown.
  ASSERT_NE(verified, nullptr) << std::get<CheckResult::Failed>(posted[1].kind()).text;
  EXPECT_EQ(verified->bytes, package_);
  EXPECT_EQ(verified->offer.version.text(), "0.11.0");
  EXPECT_EQ(verified->offer.url, package_url());
  EXPECT_EQ(verified->offer.notes, "What's new in 0.11.0");
  // Every request, the manifest's and the package's, carries the tray's user agent.
  for (const auto& seen : server_.seen()) EXPECT_EQ(seen.user_agent, "morvish-agent/" MORVISH_VERSION " (macos; tray)");
}

TEST_F(UpdateCheck, ManifestAnswersAndTheirLimits) {
  // A second server holds a valid manifest so that following a redirection to it would show in its
  // request log.
  UpdateServer elsewhere;
  elsewhere.start();
  elsewhere.set_manifest(UpdateServer::manifest("0.11.0", package_url(), boxed("prehashed.minisig")));
  const std::string manifest_address = server_.url() + "/latest/update.json";
  // A valid manifest used to measure how much padding reaches the size limit.
  const std::string small = UpdateServer::manifest("0.11.0", package_url(), boxed("prehashed.minisig"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Ends at Found because a Verified that follows is dropped below.
    std::vector<CheckResult> posted;  // up to the Found of a package that is then verified
  } cases[] = {
      {"none", [&] {}, {failed(manifest_address + " answered 404")}},
      {"nothing newer",
       [&] { server_.set_manifest(UpdateServer::manifest("0.10.0", package_url(), "x")); },
       {{CheckResult::NoNewer{}}}},
      {"an error answer",
       [&] { server_.answer("/latest/update.json", 503); },
       {failed(manifest_address + " answered 503")}},
      {"a redirection to another host",
       [&] { server_.answer("/latest/update.json", 302, elsewhere.url() + "/latest/update.json"); },
       {failed(manifest_address + " answered 302")}},
      {"a redirection on the same host",
       [&] { server_.answer("/latest/update.json", 301, server_.url() + "/releases/update.json"); },
       {failed(manifest_address + " answered 301")}},
      {"exactly 256 KiB", [&] { server_.set_manifest(small + std::string(262'144 - small.size(), ' ')); }, {found()}},
      {"a byte over 256 KiB",
       [&] { server_.set_manifest(small + std::string(262'145 - small.size(), ' ')); },
       {failed("couldn't fetch " + manifest_address + ": the answer is larger than 262144 bytes")}},
      {"unreadable",
       [&] { server_.set_manifest("<html>"); },
       {failed("the update manifest can't be read: text that isn't JSON at line 1, column 1")}},
  };
  for (const auto& c : cases) {
    // Clears the previous case's manifest or answer, so each case starts with nothing published.
    server_.clear("/latest/update.json");
    c.arrange();
    auto posted = check();
    // Drops a trailing Verified, so that cases that reach the package compare only up to Found.
    if (!posted.empty() && posted.back().is<Verified>()) posted.pop_back();
    EXPECT_EQ(posted, c.posted) << c.name;
  }
  // Neither redirection reached the other server, so no redirection is followed, to another host
  // or the same one.
  EXPECT_TRUE(elsewhere.seen().empty()) << "a redirection is never followed";
}

// Every case is offered and so posts Found; fetched says whether the package was asked for before
// the refusal. Key, host and scheme problems are refused without a request, while signature
// problems are found only after the download.
TEST_F(UpdateCheck, APackageIsRefusedBeforeItIsFetchedOrAfterItsSignature) {
  UpdateServer elsewhere;
  elsewhere.start();
  elsewhere.put("/releases/" + package_name, package_);
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::vector<std::string> keys;
    std::string text;
    bool fetched;
  } cases[] = {
      {"no key built in", package_url(), boxed("prehashed.minisig"), {}, "no update-signing key is built in", false},
      {"on another host",
       elsewhere.url() + "/releases/" + package_name,
       boxed("prehashed.minisig"),
       {boxed("key-a.pub")},
       elsewhere.url() + "/releases/" + package_name + " isn't on " + server_.host() + ": refused",
       false},
      {"over https elsewhere",
       "https://updates.morvish.app/releases/" + package_name,
       boxed("prehashed.minisig"),
       {boxed("key-a.pub")},
       "https://updates.morvish.app/releases/" + package_name + " isn't https: refused",
       false},
      {"signed by another key",
       package_url(),
       boxed("by-key-b.minisig"),
       {boxed("key-a.pub")},
       "the update isn't signed by Morvish's update-signing key: refused",
       true},
      {"a legacy signature",
       package_url(),
       boxed("legacy.minisig"),
       {boxed("key-a.pub")},
       "the update isn't signed by Morvish's update-signing key: refused",
       true},
      {"signed for another version",
       package_url(),
       boxed("other-version.minisig"),
       {boxed("key-a.pub")},
       "the signature is for \"Morvish-0.12.0-macos.tar.gz\", not " + package_name + " 0.11.0: refused",
       true},
      {"an unreadable signature",
       package_url(),
       "AAAA",
       {boxed("key-a.pub")},
       "the update's signature can't be read: a signature has four lines",
       true},
  };
  for (const auto& c : cases) {
    // Counts package requests on this server plus every request to the other one, so a fetch from
    // either shows as one more.
    const std::size_t before = package_requests() + elsewhere.seen().size();
    server_.set_manifest(UpdateServer::manifest("0.11.0", c.url, c.signature));
    auto posted = check(c.keys);
    EXPECT_EQ(posted, (std::vector<CheckResult>{found(), failed(c.text)})) << c.name;
    EXPECT_EQ(package_requests() + elsewhere.seen().size() - before, c.fetched ? 1u : 0u) << c.name;
  }
}

TEST_F(UpdateCheck, APackageOver64MiBIsRefused) {
  // 67,108,865 bytes is one more than 64 MiB (67,108,864).
  std::string big(67'108'865, 'x');
  server_.put("/releases/" + package_name, big);
  offer_package();
  EXPECT_EQ(check(), (std::vector<CheckResult>{found(), failed("couldn't fetch " + package_url() +
                                                               ": the answer is larger than 67108864 bytes")}));
  // One byte less is exactly 64 MiB and is downloaded in full; its bytes are all x, so it then
  // fails its signature, which shows that the limit itself is allowed.
  big.pop_back();
  server_.put("/releases/" + package_name, std::move(big));
  EXPECT_EQ(check(), (std::vector<CheckResult>{
                         found(), failed("the update isn't signed by Morvish's update-signing key: refused")}))
      << "64 MiB itself is read";
}

}  // namespace
}  // namespace tray::update
