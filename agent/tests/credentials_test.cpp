#include "credentials.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;
namespace cred = agent::credentials;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The token never shows in a test's failure output either.
namespace agent::credentials {
void PrintTo(const Credentials& c, std::ostream* os) {
  *os << "Credentials{server=" << c.server << ", token=<redacted>, user=" << c.user.id << "/" << c.user.display_name
      << ", device=" << c.device_name << ", created_at=" << c.created_at << "}";
}
void PrintTo(const CredentialsError& e, std::ostream* os) { *os << e.display(); }
}  // namespace agent::credentials

namespace {

// ---- The stored sign-in ----------------------------------------------------

using CE = cred::CredentialsError;

cred::Credentials sample_credentials(std::string server = "http://127.0.0.1:4748") {
  return {std::move(server), "tok-SECRET-123", {"u-1", "Zoë \"Z\" Åberg"}, "zoë's mac", 1718000000};
}

TEST(SignInFile, NameFollowsSchemeHostPortAndPath) {
  struct Case {
    const char* server;
    const char* name;
  };
  const Case cases[] = {
      {"https://LocalHost", "https_localhost_443.json"},
      {"http://127.0.0.1:4748/api/", "http_127.0.0.1_4748_api.json"},
      {"https://localhost", "https_localhost_443.json"},
      {"HTTPS://LOCALHOST/", "https_localhost_443.json"},
      {"https://localhost:443", "https_localhost_443.json"},
      {"  https://localhost//\n", "https_localhost_443.json"},
      {"\u00a0\u3000https://localhost/\u2003", "https_localhost_443.json"},
      {"http://localhost:8080/v1/../x", "http_localhost_8080_v1_.._x.json"},
      {"https://localhost/Team", "https_localhost_443_Team.json"},
      {"https://localhost/?a=b", "https_localhost_443.json"},
      {"https://localhost/a/?a=b#c", "https_localhost_443_a.json"},
      {"https://localhost#top", "https_localhost_443.json"},
      {"http://[::1]:4748", "http____1__4748.json"},
      {"http://[::1]", "http____1__80.json"},
      {"https://bob:pw@localhost", "https_localhost_443.json"},
      {"https://bob@Example.COM:8443/a", "https_example.com_8443_a.json"},
      {"http://localhost:080", "http_localhost_80.json"},
      {"http://localhost:", "http_localhost_80.json"},
      {"http://host_name.test", "http_host_name.test_80.json"},
      {"https://localhost/a%20b/c~d", "https_localhost_443_a_20b_c_d.json"},
      {"https://m\u00fcnchen.de/\u00e4", "https_m_nchen.de_443__.json"},
  };
  for (const auto& c : cases) {
    auto name = cred::file_name(c.server);
    ASSERT_TRUE(name.has_value()) << c.server << ": " << name.error().display();
    EXPECT_EQ(*name, c.name) << c.server;
  }
}

TEST(SignInFile, AddressesThatNameNoFileAreBadServers) {
  for (const char* server :
       {"ftp://localhost", "ftp://localhost:21", "localhost:4748", "https://", "https://:443", "https://local host",
        "https://localhost/a b", "", "   ", "//localhost", "http:localhost", "mailto:x@y", "http://localhost:65536",
        "http://localhost:4x", "https://[::1", "http://local\x01host", "1http://localhost", "https://localhost/\xff"}) {
    auto name = cred::file_name(server);
    ASSERT_FALSE(name.has_value()) << cred::quoted_address(server) << " gave " << *name;
    EXPECT_EQ(name.error(), CE(CE::BadServer{server}));
  }
  TempDir tmp;
  EXPECT_EQ(cred::load_from(tmp.path(), "ftp://x").error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_EQ(cred::delete_from(tmp.path(), "ftp://x").error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_EQ(cred::save_to(tmp / "agent", sample_credentials("ftp://x")).error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_FALSE(fs::exists(tmp / "agent"));
}

TEST(SignInFile, ErrorTexts) {
  struct Case {
    CE error;
    std::string text;
  };
  const Case cases[] = {
      {CE::NoConfigFolder{}, "no config folder on this system: set MORVISH_CONFIG_DIR"},
      {CE::Encode{"why"}, "can't write the sign-in: why"},
      {CE::BadServer{"ftp://localhost"}, "\"ftp://localhost\" isn't a server address (like http://127.0.0.1:4748)"},
      {CE::BadServer{"a\"b\\c\td\re\nf"}, R"("a\"b\\c\td\re\nf" isn't a server address (like http://127.0.0.1:4748))"},
      {CE::BadServer{std::string("n\0ul\x01\x7f\u200b\u2028 é 😀", 20)},
       R"("n\0ul\u{1}\u{7f}\u{200b}\u{2028} é 😀" isn't a server address (like http://127.0.0.1:4748))"},
      {CE::Io{"/x/agent/a.json", std::make_error_code(std::errc::permission_denied)},
       "/x/agent/a.json: Permission denied"},
      {CE::OtherServer{"/x/agent/http_127.0.0.1_4748.json", "http://localhost:4748", "http://127.0.0.1:4748"},
       "/x/agent/http_127.0.0.1_4748.json is the sign-in for http://localhost:4748, not http://127.0.0.1:4748: "
       "run morvish-agent login"},
      // An address's user-info (a name and a password before the host) is never shown.
      {CE::BadServer{"ftp://u:s3cret@localhost/"},
       "\"ftp://\u2026@localhost/\" isn't a server address (like http://127.0.0.1:4748)"},
      {CE::BadServer{"http://u:s3cret@"}, "\"http://\u2026@\" isn't a server address (like http://127.0.0.1:4748)"},
      {CE::OtherServer{"/x/agent/http_127.0.0.1_4748.json", "http://a:s3cret@localhost:4748",
                       "http://b:s3cret@127.0.0.1:4748"},
       "/x/agent/http_127.0.0.1_4748.json is the sign-in for http://\u2026@localhost:4748, not "
       "http://\u2026@127.0.0.1:4748: run morvish-agent login"},
      {CE::Unreadable{"/x/agent/a.json", "missing \"token\""},
       "/x/agent/a.json isn't a sign-in this agent can read (missing \"token\"): run morvish-agent login"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(SignInFile, SavedFileIsThePrettyRecordPythonReads) {
  TempDir tmp;
  fs::path folder = tmp / "a/agent";
  auto path = cred::save_to(folder, sample_credentials("http://127.0.0.1:4748/"));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, folder / "http_127.0.0.1_4748.json");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read_file(*path),
            "{\n"
            "  \"server\": \"http://127.0.0.1:4748/\",\n"
            "  \"token\": \"tok-SECRET-123\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u-1\",\n"
            "    \"display_name\": \"Zoë \\\"Z\\\" Åberg\"\n"
            "  },\n"
            "  \"device_name\": \"zoë's mac\",\n"
            "  \"created_at\": 1718000000\n"
            "}\n");
  int status = -1;
  std::string seen = testing_support::run_shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "print(list(d), list(d[\"user\"]), d[\"user\"][\"display_name\"], d[\"created_at\"] + 1)' " +
          path->string(),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen,
            "['server', 'token', 'user', 'device_name', 'created_at'] ['id', 'display_name'] Zoë \"Z\" Åberg "
            "1718000001\n");

  // Stored as given; found again by the same server however it is typed.
  for (const char* asked : {"http://127.0.0.1:4748", "http://127.0.0.1:4748/", " HTTP://127.0.0.1:4748 "}) {
    auto loaded = cred::load_from(folder, asked);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, sample_credentials("http://127.0.0.1:4748/"));
  }
  EXPECT_EQ(cred::load_from(folder, "http://127.0.0.1:4749").value(), std::nullopt);
  EXPECT_EQ(cred::load_from(tmp / "nowhere", "http://127.0.0.1:4748").value(), std::nullopt);
}

TEST(SignInFile, AFileOfAnotherServerIsRefused) {
  TempDir tmp;
  auto other = sample_credentials("http://localhost:4748");
  ASSERT_TRUE(cred::save_to(tmp.path(), other).has_value());
  fs::rename(tmp / "http_localhost_4748.json", tmp / "http_127.0.0.1_4748.json");
  auto loaded = cred::load_from(tmp.path(), "  http://127.0.0.1:4748/ ");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            CE(CE::OtherServer{tmp / "http_127.0.0.1_4748.json", "http://localhost:4748", "http://127.0.0.1:4748"}));
  EXPECT_EQ(loaded.error().display().find("SECRET"), std::string::npos);

  // A stored server that names no file at all is another server too.
  write_file(tmp / "https_localhost_443.json",
             R"({"server": "not an address", "token": "t", "user": {"id": "1", "display_name": "d"},
                 "device_name": "m", "created_at": 0})");
  loaded = cred::load_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            CE(CE::OtherServer{tmp / "https_localhost_443.json", "not an address", "https://localhost"}));
}

TEST(SignInFile, ReadingRules) {
  const std::string head = R"({"server": "https://localhost", "token": "tok-SECRET", )";
  const std::string user = R"("user": {"id": "7", "display_name": "Ann"}, )";
  const std::string tail = R"("device_name": "mac", "created_at": 12})";
  struct Case {
    std::string file;
    const char* reason;  // empty: it reads
  };
  const Case cases[] = {
      {head + user + tail, ""},
      {head + R"("extra": {"a": [1]}, "extra": 2, )" + user + tail + "\n\n", ""},
      {head + R"("user": {"id": "7", "display_name": "Ann", "more": 1}, )" + tail, ""},
      {head + user + R"("device_name": "mac", "created_at": -5})", ""},
      {head + user + R"("device_name": "mac"})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": 1.5})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": "12"})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": 9223372036854775808})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": 1e999})", "a number too large to read at line 1"},
      {head + R"("user": {"id": 42, "display_name": "Ann"}, )" + tail, "id"},
      {head + R"("user": {"id": "7"}, )" + tail, "display_name"},
      {head + R"("user": "7", )" + tail, "user"},
      {head + R"("token": "again", )" + user + tail, "duplicate field `token`"},
      {head + R"("user": {"id": "7", "id": "8", "display_name": "Ann"}, )" + tail, "duplicate field `id`"},
      {R"({"server": "https://localhost", "token": null, )" + user + tail, "token"},
      {head + user + tail + " {}", ""},
      {"[]", ""},
      {"", ""},
      {R"({"server": "https://localhost", "token": "tok-SECRET)", ""},
      {R"({"server": "https://localhost", "token": tok-SECRET})", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    TempDir tmp;
    write_file(tmp / "https_localhost_443.json", c.file);
    auto loaded = cred::load_from(tmp.path(), "https://localhost");
    if (i < 4) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->user, (agent::api::User{"7", "Ann"}));
      EXPECT_EQ((*loaded)->token, "tok-SECRET");
      EXPECT_EQ((*loaded)->created_at, i == 3 ? -5 : 12);
      // Unknown keys are not written back.
      ASSERT_TRUE(cred::save_to(tmp.path(), **loaded).has_value());
      EXPECT_EQ(read_file(tmp / "https_localhost_443.json").find("extra"), std::string::npos);
      EXPECT_EQ(read_file(tmp / "https_localhost_443.json").find("more"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    auto* unreadable = loaded.error().get_if<CE::Unreadable>();
    ASSERT_NE(unreadable, nullptr) << loaded.error().display();
    EXPECT_EQ(unreadable->path, tmp / "https_localhost_443.json");
    EXPECT_NE(unreadable->message.find(c.reason), std::string::npos) << unreadable->message;
    EXPECT_EQ(loaded.error().display().find("SECRET"), std::string::npos) << loaded.error().display();
    EXPECT_EQ(loaded.error().display().find("e999"), std::string::npos) << loaded.error().display();
    EXPECT_EQ(read_file(tmp / "https_localhost_443.json"), c.file);  // left in place
  }
}

TEST(SignInFile, IoFailuresAndDeleting) {
  TempDir tmp;
  write_file(tmp / "https_localhost_443.json", "{\"token\": \"\xff\"}");
  auto loaded = cred::load_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(loaded.has_value());
  auto* io = loaded.error().get_if<CE::Io>();
  ASSERT_NE(io, nullptr) << loaded.error().display();
  EXPECT_EQ(io->path, tmp / "https_localhost_443.json");

  EXPECT_EQ(cred::delete_from(tmp.path(), "https://localhost/").value(), true);
  EXPECT_EQ(cred::delete_from(tmp.path(), "https://localhost").value(), false);

  // A folder in the way of the file, for saving, loading and deleting.
  fs::create_directories(tmp / "https_localhost_443.json/inside");
  auto saved = cred::save_to(tmp.path(), sample_credentials("https://localhost"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<CE::Io>()->path, tmp / "https_localhost_443.json");
  EXPECT_EQ(saved.error().get_if<CE::Io>()->error, std::errc::is_a_directory);
  ASSERT_FALSE(cred::load_from(tmp.path(), "https://localhost").has_value());
  auto deleted = cred::delete_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().get_if<CE::Io>()->path, tmp / "https_localhost_443.json");
  EXPECT_TRUE(fs::is_directory(tmp / "https_localhost_443.json/inside"));

  // A file in the way of the folder.
  write_file(tmp / "plain", "x");
  saved = cred::save_to(tmp / "plain/agent", sample_credentials("https://localhost"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<CE::Io>()->path, tmp / "plain/agent");

  // What the writer refuses never shows the token.
  auto bad = sample_credentials("https://localhost");
  bad.token = "SECRET\xff";
  saved = cred::save_to(tmp / "fresh", bad);
  ASSERT_FALSE(saved.has_value());
  ASSERT_TRUE(saved.error().is<CE::Encode>());
  EXPECT_EQ(saved.error().display(), "can't write the sign-in: `token` contains invalid UTF-8 characters");
}

}  // namespace
