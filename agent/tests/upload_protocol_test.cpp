/*
 * Tests the upload protocol. It covers naming logs for the processor, gzip-compressing pieces,
 * reading HTTP answers into status lists and piece outcomes, building requests, retrying once
 * after a 401 with a refreshed pass, and folding repeated failures into one notice. Scripted and
 * OldThenNewPasses drive post_piece and ask_status with no network, recording each request and
 * each kind of pass asked for. The UploadProcessor fixture runs a local ProcessorStandIn over HTTP
 * with the agent's own client, checking offsets, overlaps, finished files, refused passes and
 * bodies, and injected faults. A last test mounts that processor on the API test server, so the
 * passes the API hands out are accepted.
 */
#include "upload/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "api.h"
#include "testing/combat_log_writer.h"
#include "testing/processor_stand_in.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

namespace {

using agent::http::HttpError;
using agent::http::Outcome;
using agent::http::Response;
using agent::upload::Answer;
using agent::upload::FileStatus;
using agent::upload::Notice;
using agent::upload::Pass;
using agent::upload::PassWanted;
using agent::upload::Piece;
using agent::upload::Request;
using testing_support::ProcessorStandIn;
using testing_support::TempDir;
using Json = agent::json_io::Json;

// A night of keystone runs, of the project's own writer.
const std::string& encounters() { return testing_support::long_combat_log(); }

// -- Remote names

TEST(UploadRemoteName, Table) {
  // remote_name keeps the last path component, ignoring a trailing slash. Each character outside
  // the kept set, such as a space or parenthesis, becomes one '_'; a whole multi-byte or cut-short
  // sequence is one character, while each stray invalid byte counts alone. An empty name, "/" or
  // ".." gives "_". A leading dot gets a '_' in front, and the result is cut to 120 characters,
  // that '_' included.
  struct Case {
    std::string path;
    std::string name;
  };
  const std::string long_name(200, 'a');
  const Case cases[] = {
      {"/logs/WoWCombatLog-051226_210311.txt", "WoWCombatLog-051226_210311.txt"},
      {"/logs/WoWCombatLog.txt", "WoWCombatLog.txt"},
      {"/logs/Combat log (1).txt", "Combat_log__1_.txt"},
      {"/logs/.txt", "_.txt"},
      {"/", "_"},
      {"", "_"},
      {"/logs/..", "_"},
      {"/logs/b/", "b"},
      {"relative/x.txt", "x.txt"},
      {"/logs/caf\xC3\xA9.txt", "caf_.txt"},         // a two-byte character: one '_'
      {"/logs/\xE2\x82\xAC\xF0\x9F\x98\x80", "__"},  // three- and four-byte characters
      {"/logs/a\xE2\x82z", "a_z"},                   // a cut-short sequence is one character
      {"/logs/a\xFF\xFEz", "a__z"},                  // two invalid bytes, two characters
      {"/logs/" + long_name, std::string(120, 'a')},
      {"/logs/." + long_name, "_." + std::string(118, 'a')},  // the leading '_' counts
      {"/logs/\xC3\xA9" + long_name, "_" + std::string(119, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::upload::remote_name(c.path), c.name) << c.path;
  }
}

// -- Gzip pieces

// The bytes gzip -dc gives back for a compressed piece.
std::string gunzip_with_command(const TempDir& dir, const std::string& compressed, int* status) {
  // Writes the piece to a file and runs the system gzip on it, so each piece is checked against an
  // independent decoder; status receives the command's exit status.
  testing_support::write_file(dir / "piece.gz", compressed);
  return testing_support::run_shell("gzip -dc '" + (dir / "piece.gz").string() + "'", status);
}

TEST(UploadGzip, PiecesDecodeWithTheGzipCommand) {
  TempDir dir;
  const std::string& log = encounters();
  // A fixed seed keeps the noise the same on every run. Random bytes hardly compress, which tests
  // the case where deflate gains nothing.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The pieces cover empty input, one byte, a megabyte of log from the start and a piece from its
  // middle.
  const std::string pieces[] = {"", "a", log.substr(0, 1 << 20), log.substr(1 << 20, 12345), noise};
  for (const std::string& piece : pieces) {
    std::string compressed = agent::upload::gzip(piece);
    // 18 bytes is the smallest gzip member: a 10-byte header and an 8-byte trailer.
    ASSERT_GE(compressed.size(), 18u);
    // One member: magic, deflate, no name, comment or extra field, time zero.
    EXPECT_EQ(compressed.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(compressed[3], '\0');
    EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0'));
    int status = -1;
    EXPECT_EQ(gunzip_with_command(dir, compressed, &status), piece);
    EXPECT_EQ(status, 0);
  }
  // A megabyte of log text must shrink below a quarter of its size, so store-only compression
  // would fail here.
  EXPECT_LT(agent::upload::gzip(log.substr(0, 1 << 20)).size(), (1u << 20) / 4);
}

// -- Reading answers

TEST(UploadAnswer, ReadsStatusAndBodyOrGivesTheFailureText) {
  // A transport failure becomes an error text prefixed with the URL.
  auto failed = agent::upload::answer("http://p/v1/sessions/s",
                                      Outcome(std::unexpected(HttpError{HttpError::Kind::Failed, "Couldn't connect"})));
  EXPECT_EQ(failed.error(), "http://p/v1/sessions/s: Couldn't connect");

  // A body that isn't UTF-8 isn't JSON either: the status still counts.
  auto not_text = agent::upload::answer("u", Response{404, {}, "<html>Seite nicht gefunden: \xFC</html>"});
  ASSERT_TRUE(not_text.has_value());
  EXPECT_EQ(not_text->status, 404);
  // A body that doesn't read as JSON becomes null rather than an error, so callers still see the
  // status.
  EXPECT_TRUE(not_text->body.is_null());

  auto empty = agent::upload::answer("u", Response{404, {}, ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 404);
  EXPECT_TRUE(empty->body.is_null());

  auto html = agent::upload::answer("u", Response{502, {}, "<html>bad gateway</html>"});
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->body.is_null());

  auto trailing = agent::upload::answer("u", Response{200, {}, "{\"bytes\":1} x"});
  // Text after the JSON value makes the whole body null.
  EXPECT_TRUE(trailing->body.is_null());

  auto json = agent::upload::answer("u", Response{200, {}, "{\"bytes\":12}"});
  EXPECT_EQ(json->body, Json({{"bytes", 12}}));
}

// The processor's answers go through the one JSON reader: a body that isn't
// one clean value with only whitespace around it reads as null, and the
// status alone decides.
TEST(UploadAnswer, BodiesThatAreNotOneCleanValueReadAsNull) {
  using namespace std::string_literals;
  // The piece's answer inside `levels` arrays.
  auto nested = [](std::size_t levels) {
    // Wraps the piece answer in `levels` arrays to reach the reader's nesting limit.
    return std::string(levels, '[') + R"({"bytes":12})" + std::string(levels, ']');
  };
  const std::string url = "http://p/v1/sessions/s/files/L.txt?offset=0";
  struct Case {
    std::string body;
    bool null;
  };
  // A byte-order mark, a NUL after the value, or a second value after it each make the body null,
  // as does nesting to max_depth. One level less still reads.
  const Case cases[] = {
      {R"({"bytes":12})", false},
      {" \r\n{\"bytes\":12}\n", false},
      {"\xEF\xBB\xBF{\"bytes\":12}", true},
      {"{\"bytes\":12}\0"s, true},
      {"{\"bytes\":12}\0{\"bytes\":13}"s, true},
      {nested(agent::json_io::max_depth - 1), false},
      {nested(agent::json_io::max_depth), true},
  };
  for (const Case& c : cases) {
    auto read = agent::upload::answer(url, Response{200, {}, c.body});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->body.is_null(), c.null) << c.body.substr(0, 40);
    if (c.null) {
      // With a null body, even a 200 piece answer fails; the error ends with the status and an
      // empty error text.
      EXPECT_EQ(agent::upload::read_piece(url, *read), std::unexpected("uploading to " + url + ": 200 "));
    }
  }
}

// An element of "files" is taken only if "name" is a string and "bytes" a non-negative integer;
// bad elements are skipped, not the whole list. "finished" counts only when it is true, "error"
// only when it is a string, and counts past 64 bits read as UINT64_MAX. A missing or non-list
// "files", a body that isn't an object, or an empty body gives no files.
TEST(UploadAnswer, StatusRecordIsReadElementByElement) {
  struct Case {
    std::string body;
    std::vector<FileStatus> files;
  };
  const Case cases[] = {
      {R"({"files":[{"name":"a","bytes":5},{"name":"b","bytes":-1},{"name":"c","bytes":7,"finished":"yes"}]})",
       {{"a", 5, false}, {"c", 7, false}}},
      // "error" counts only as a string.
      {R"({"files":[{"name":"a","bytes":5,"finished":true,"error":"x"},{"name":1,"bytes":5},{"bytes":5},)"
       R"({"name":"b","bytes":1,"error":3}]})",
       {{"a", 5, true, "x"}, {"b", 1, false, std::nullopt}}},
      {R"({"files":[{"name":"f","bytes":1.5},{"name":"e","bytes":1e3},{"name":"s","bytes":"7"},"x",null]})", {}},
      {R"({"files":[{"name":"big","bytes":18446744073709551615},{"name":"bigger","bytes":99999999999999999999}]})",
       {{"big", UINT64_MAX, false}, {"bigger", UINT64_MAX, false}}},
      {R"({"files":{}})", {}},
      {R"({"other":[]})", {}},
      {R"([1,2])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto read = agent::upload::answer("u", Response{200, {}, c.body});
    ASSERT_TRUE(read) << c.body;
    // Each 200 here yields a list, even from an empty or malformed body.
    EXPECT_EQ(agent::upload::read_status("u", *read).value(), c.files) << c.body;
  }
}

// A 404 on the status means the session has no files yet. Any other status besides 200 fails with
// "asking <url>: <status> <error>", where the error text stays empty unless the body's "error" is
// a string.
TEST(UploadAnswer, StatusAnswersByStatus) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::expected<std::vector<FileStatus>, std::string> result;
  };
  const std::string url = "http://p/v1/sessions/s1";
  const Case cases[] = {
      {200, R"({"files":[{"name":"a","bytes":5}]})", std::vector<FileStatus>{{"a", 5, false}}},
      {404, "not found", std::vector<FileStatus>{}},
      {500, R"({"error":"database down"})", std::unexpected("asking " + url + ": 500 database down")},
      {500, "", std::unexpected("asking " + url + ": 500 ")},
      {403, R"({"error":7})", std::unexpected("asking " + url + ": 403 ")},
  };
  for (const Case& c : cases) {
    auto read = agent::upload::answer(url, Response{c.status, {}, c.body});
    EXPECT_EQ(agent::upload::read_status(url, *read), c.result) << c.status << " " << c.body;
  }
}

// On 200, "bytes" must be a non-negative integer. On 409, "differs" true wins over "finished"
// true, which wins over "bytes", the count the processor already holds; flags that aren't booleans
// are ignored. Every other case fails with the status and the body's "error" string, if there is
// one.
TEST(UploadAnswer, PieceAnswersAreClassifiedInOrder) {
  const std::string url = "http://p/v1/sessions/s/files/L.txt?offset=0";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::expected<Piece, std::string> result;
  };
  const auto fails = [&](std::string tail) { return std::unexpected("uploading to " + url + ": " + tail); };
  const Case cases[] = {
      {200, R"({"bytes":12})", Piece::Accepted{12}},
      {200, R"({"bytes":99999999999999999999})", Piece::Accepted{UINT64_MAX}},
      {409, R"({"differs":true,"finished":true,"bytes":3})", Piece::Differs{}},
      {409, R"({"finished":true,"bytes":3})", Piece::Finished{}},
      {409, R"({"bytes":5000})", Piece::Behind{5000}},
      {409, R"({"differs":"yes","finished":1,"bytes":5000})", Piece::Behind{5000}},
      {200, R"({"bytes":"12"})", fails("200 ")},
      {200, R"({"bytes":-1})", fails("200 ")},
      {200, R"({"bytes":1.0})", fails("200 ")},
      {200, "", fails("200 ")},
      {409, R"({"error":"conflict"})", fails("409 conflict")},
      {500, R"({"error":"overloaded","bytes":4})", fails("500 overloaded")},
      {413, R"({"error":"too large"})", fails("413 too large")},
      {401, R"({"pass":"expired"})", fails("401 ")},
  };
  for (const Case& c : cases) {
    auto read = agent::upload::answer(url, Response{c.status, {}, c.body});
    EXPECT_EQ(agent::upload::read_piece(url, *read), c.result) << c.status << " " << c.body;
  }
}

// -- Requests

TEST(UploadRequests, UrlsAndHeaders) {
  // Trailing slashes on the processor address are dropped before the path is added, so no double
  // slash appears.
  Pass pass{"s-1", "https://processor.example//", "tok"};
  EXPECT_EQ(agent::upload::processor_address("http://p///"), "http://p");
  EXPECT_EQ(agent::upload::processor_address("http://p"), "http://p");

  Request status = agent::upload::status_request(pass);
  EXPECT_EQ(status.method, "GET");
  EXPECT_EQ(status.url, "https://processor.example/v1/sessions/s-1");
  // Header names are lower-case, and the status request carries only the bearer token.
  EXPECT_EQ(status.headers, (std::vector<agent::http::Header>{{"authorization", "Bearer tok"}}));
  EXPECT_TRUE(status.body.empty());

  std::string body = "gz";
  // The offset goes in the query string, and the body, already gzipped, is sent as given.
  Request piece = agent::upload::piece_request(pass, "WoWCombatLog.txt", 1048576, body);
  EXPECT_EQ(piece.method, "POST");
  EXPECT_EQ(piece.url, "https://processor.example/v1/sessions/s-1/files/WoWCombatLog.txt?offset=1048576");
  EXPECT_EQ(piece.headers, (std::vector<agent::http::Header>{{"authorization", "Bearer tok"},
                                                             {"content-encoding", "gzip"},
                                                             {"content-type", "application/octet-stream"}}));
  EXPECT_EQ(piece.body, "gz");
}

// A processor played from a script of replies, noting each request.
struct Scripted {
  // Replies are used front first, one per request, so a script lists the replies in the order the
  // test sends.
  std::vector<Outcome> replies;
  std::vector<Request> requests;
  // Bodies are copied on their own so a resent piece can be compared with the first send.
  std::vector<std::string> bodies;

  agent::upload::Send send() {
    // The lambda captures this, so the Scripted object has to outlive every send it hands out.
    return [this](const Request& r) {
      requests.push_back(r);
      bodies.emplace_back(r.body);
      Outcome next = replies.front();
      replies.erase(replies.begin());
      return next;
    };
  }
};

// A pass source that gives "old" for the current pass and "new" after a refresh.
struct OldThenNewPasses {
  // Each kind of pass asked for, in order, to check when a refresh happened.
  std::vector<PassWanted> asked;
  // When set, a refresh fails with this text.
  std::optional<std::string> refresh_failure;
  // The processor address each pass carries; a test may put user info in it.
  std::string processor = "http://p/";

  agent::upload::GetPass get() {
    return [this](PassWanted wanted) -> std::expected<Pass, std::string> {
      asked.push_back(wanted);
      if (wanted == PassWanted::Refresh) {
        if (refresh_failure) return std::unexpected(*refresh_failure);
        return Pass{"s", processor, "new"};
      }
      return Pass{"s", processor, "old"};
    };
  }
};

// After a 401 the pass is refreshed once and the same body is sent again; the second request
// carries the new token.
TEST(UploadRequests, A401IsRetriedOnceWithARefreshedPass) {
  OldThenNewPasses passes;
  Scripted processor{{Response{401, {}, R"({"pass":"expired"})"}, Response{200, {}, R"({"bytes":9})"}}};
  auto piece = agent::upload::post_piece(passes.get(), processor.send(), "L.txt", 0, "GZ");
  EXPECT_EQ(piece, Piece::Accepted{9});
  EXPECT_EQ(passes.asked, (std::vector{PassWanted::Current, PassWanted::Refresh}));
  ASSERT_EQ(processor.requests.size(), 2u);
  EXPECT_EQ(processor.requests[1].headers[0].value, "Bearer new");
  EXPECT_EQ(processor.bodies, (std::vector<std::string>{"GZ", "GZ"}));
}

TEST(UploadRequests, PassAndTransportFailuresEndTheRequest) {
  const std::string status_url = "http://p/v1/sessions/s";
  {  // a second 401
    OldThenNewPasses passes;
    Scripted processor{{Response{401, {}, "{}"}, Response{401, {}, R"({"pass":"revoked"})"}}};
    // After two 401s, the error gives the "pass" text from the second answer's body.
    EXPECT_EQ(agent::upload::ask_status(passes.get(), processor.send()).error(),
              status_url + ": the processor refused the upload pass (revoked)");
  }
  {  // a second 401 without a "pass" text
    OldThenNewPasses passes;
    Scripted processor{{Response{401, {}, "{}"}, Response{401, {}, ""}}};
    // When the second 401 has no "pass" text, "?" stands in its place.
    EXPECT_EQ(agent::upload::post_piece(passes.get(), processor.send(), "L.txt", 7, "x").error(),
              "http://p/v1/sessions/s/files/L.txt?offset=7: the processor refused the upload pass (?)");
  }
  {  // the refresh fails
    OldThenNewPasses passes{{}, "not signed in to https://morvish.example: run morvish-agent login"};
    Scripted processor{{Response{401, {}, "{}"}}};
    // A failed refresh ends the request with the pass source's own text, with no URL in front.
    EXPECT_EQ(agent::upload::ask_status(passes.get(), processor.send()).error(),
              "not signed in to https://morvish.example: run morvish-agent login");
  }
  {  // no current pass: nothing is sent
    Scripted processor;
    auto no_pass = [](PassWanted) -> std::expected<Pass, std::string> { return std::unexpected("no session"); };
    // Without a current pass nothing is sent, and the pass source's text is the error.
    EXPECT_EQ(agent::upload::ask_status(no_pass, processor.send()).error(), "no session");
    EXPECT_TRUE(processor.requests.empty());
  }
  {  // no answer
    OldThenNewPasses passes;
    Scripted processor{{Outcome(std::unexpected(HttpError{HttpError::Kind::Timeout, "Timeout was reached"}))}};
    // A transport failure is prefixed only by the URL, without "asking".
    EXPECT_EQ(agent::upload::ask_status(passes.get(), processor.send()).error(), status_url + ": Timeout was reached");
  }
  {  // a 404 on the status is an empty session, whatever page comes with it
    for (const char* page : {"", "<html>Seite nicht gefunden: \xFC</html>"}) {
      OldThenNewPasses passes;
      Scripted processor{{Response{404, {}, page}}};
      // A 404 gives an empty list even when its page isn't UTF-8.
      EXPECT_EQ(agent::upload::ask_status(passes.get(), processor.send()).value(), std::vector<FileStatus>{});
    }
  }
  {  // a Latin-1 page with another status fails by its status
    OldThenNewPasses passes;
    Scripted processor{{Response{503,
                                 {},
                                 "<html>\xC9"
                                 "chec</html>"}}};
    // Any other status fails by its number; a page that isn't UTF-8 leaves the error text empty.
    EXPECT_EQ(agent::upload::ask_status(passes.get(), processor.send()).error(), "asking " + status_url + ": 503 ");
  }
}

// A processor address may carry a name and a password for the way there:
// the requests go to it as it is, and no text shows them.
TEST(UploadRequests, NoTextShowsTheProcessorsUserInfo) {
  // The user info in the processor address shows as an ellipsis in every error text below, while
  // each request still goes to the full address.
  const std::string shown = "http://\u2026@p/v1/sessions/s";
  struct Case {
    const char* what;
    bool piece;
    std::vector<Outcome> replies;
    std::string text;
  } cases[] = {
      {"a second 401",
       false,
       {Response{401, {}, "{}"}, Response{401, {}, R"({"pass":"revoked"})"}},
       shown + ": the processor refused the upload pass (revoked)"},
      {"a status it can't give", false, {Response{503, {}, R"({"error":"down"})"}}, "asking " + shown + ": 503 down"},
      {"a piece it can't take",
       true,
       {Response{500, {}, R"({"error":"down"})"}},
       "uploading to " + shown + "/files/L.txt?offset=7: 500 down"},
      {"no answer",
       false,
       {Outcome(std::unexpected(HttpError{HttpError::Kind::Timeout, "Timeout was reached"}))},
       shown + ": Timeout was reached"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    OldThenNewPasses passes;
    passes.processor = "http://u:s3cret@p/";
    Scripted processor{c.replies};
    const std::string text = c.piece
                                 ? agent::upload::post_piece(passes.get(), processor.send(), "L.txt", 7, "x").error()
                                 : agent::upload::ask_status(passes.get(), processor.send()).error();
    EXPECT_EQ(text, c.text);
    ASSERT_FALSE(processor.requests.empty());
    // The request itself keeps the user info, since the processor is reached through it.
    EXPECT_TRUE(processor.requests[0].url.starts_with("http://u:s3cret@p/v1/sessions/s")) << processor.requests[0].url;
  }
}

// -- Notices

TEST(UploadNotices, AFailureRepeatingIsNotedOnce) {
  // failed adds a notice only when the text differs from the last one, and then remembers it. A
  // direct repeat adds nothing, but a text that returns after another is noted again.
  std::optional<std::string> last;
  std::vector<Notice> notices;
  agent::upload::failed(last, "a", notices);
  agent::upload::failed(last, "a", notices);
  agent::upload::failed(last, "b", notices);
  agent::upload::failed(last, "a", notices);
  EXPECT_EQ(notices, (std::vector<Notice>{Notice::Failed{"a"}, Notice::Failed{"b"}, Notice::Failed{"a"}}));
  EXPECT_EQ(last, "a");

  EXPECT_EQ(Notice(Notice::Info{"uploading x"}).log_line(), "uploading x");
  // A failure's log line appends "; retrying" to its text.
  EXPECT_EQ(Notice(Notice::Failed{"asking u: 500 "}).log_line(), "asking u: 500 ; retrying");
  EXPECT_EQ(Notice(Notice::Recovered{}).log_line(), "recovered");
}

// -- The stand-in processor, over HTTP

// Sends requests with the agent's own HTTP client.
agent::upload::Send http_send(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The client is built once, with the given timeout, and captured by the lambda, so every send
  // through this function uses it.
  return [http = agent::http::Client(agent::http::Client::Tray).http(timeout)](const Request& request) {
    return http.send(request);
  };
}

struct UploadProcessor : ::testing::Test {
  TempDir dir;
  ProcessorStandIn processor{dir / "processor"};
  Pass pass;
  agent::upload::GetPass passes;

  // Starts the processor and admits one session with one pass. passes returns the fixture's pass
  // for every kind of request, reading it on each call, so a test can change the token afterwards.
  void SetUp() override {
    // The trailing slash checks that the address gets trimmed before paths are added.
    pass = Pass{"sess-1", processor.start() + "/", "pass-1"};
    processor.admit("sess-1", "pass-1");
    passes = [this](PassWanted) -> std::expected<Pass, std::string> { return pass; };
  }

  std::expected<Piece, std::string> post(std::string_view name, std::uint64_t offset, std::string_view bytes,
                                         agent::upload::Send send = http_send()) {
    // Gzips the bytes before posting them. A test may pass its own send, for example to change the
    // timeout.
    return agent::upload::post_piece(passes, send, name, offset, agent::upload::gzip(bytes));
  }
};

// A log sent in 1 MiB pieces is held byte for byte. Each answer's count is where the piece ends,
// at + chunk, capped at the log's size for the last piece.
TEST_F(UploadProcessor, KeepsAWholeLogSentInPiecesByteForByte) {
  const std::string& log = encounters();
  std::string name = agent::upload::remote_name("Logs/WoWCombatLog-121226_150000.txt");
  // A new session has no files.
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).value(), std::vector<FileStatus>{});

  const std::size_t chunk = 1 << 20;
  for (std::size_t at = 0; at < log.size(); at += chunk) {
    EXPECT_EQ(post(name, at, std::string_view(log).substr(at, chunk)),
              Piece::Accepted{std::min(at + chunk, log.size())});
  }
  EXPECT_EQ(processor.held("sess-1", name), log);
  EXPECT_EQ(testing_support::read_file(processor.file_path("sess-1", name)), log);
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).value(),
            (std::vector<FileStatus>{{name, log.size(), false}}));

  auto seen = processor.seen();
  ASSERT_FALSE(seen.empty());
  // seen[0] is the status request above, so seen[1] is the first piece.
  EXPECT_EQ(seen[1].target, "/v1/sessions/sess-1/files/" + name + "?offset=0");
  EXPECT_EQ(seen[1].headers.find("Content-Encoding")->second, "gzip");
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer pass-1");
}

TEST_F(UploadProcessor, AnswersOffsetsOverlapsAndOtherFiles) {
  EXPECT_EQ(post("L.txt", 0, "0123456789"), Piece::Accepted{10});
  EXPECT_EQ(post("L.txt", 12, "ab"), Piece::Behind{10});          // past the end
  EXPECT_EQ(post("L.txt", 4, "456789abc"), Piece::Accepted{13});  // the overlap checked, the rest taken
  EXPECT_EQ(post("L.txt", 2, "23"), Piece::Accepted{13});         // wholly held already
  // Bytes that overlap what is held but differ from it are refused as Differs; nothing is
  // overwritten.
  EXPECT_EQ(post("L.txt", 5, "XYZ"), Piece::Differs{});
  EXPECT_EQ(processor.held("sess-1", "L.txt"), "0123456789abc");
  // A piece for a file not yet held that starts past 0 is Behind, with 0 bytes held.
  EXPECT_EQ(post("New.txt", 3, "abc"), Piece::Behind{0});
  EXPECT_TRUE(processor.files("sess-1").size() == 1);  // a refused piece makes no file

  processor.hold("sess-1", "Other.txt", "another log");
  // A file already held with other content refuses a new start at 0.
  EXPECT_EQ(post("Other.txt", 0, "this log"), Piece::Differs{});
  processor.finish("sess-1", "L.txt");
  // Once a file is finished, any further piece is refused as Finished.
  EXPECT_EQ(post("L.txt", 13, "more"), Piece::Finished{});
  // The status lists files by name, with the size held and the finished flag.
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).value(),
            (std::vector<FileStatus>{{"L.txt", 13, true}, {"Other.txt", 11, false}}));
}

// A valid pass of another session is refused as invalid for this one, and an expired pass is
// refused as expired. Nothing is held either way.
TEST_F(UploadProcessor, RefusesPassesOfOtherSessionsAndExpiredOnes) {
  pass.token = "pass-of-another";
  processor.admit("sess-2", "pass-of-another");
  EXPECT_EQ(
      post("L.txt", 0, "x").error(),
      processor.url() + "/v1/sessions/sess-1/files/L.txt?offset=0: the processor refused the upload pass (invalid)");
  pass.token = "pass-1";
  processor.expire("pass-1");
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).error(),
            processor.url() + "/v1/sessions/sess-1: the processor refused the upload pass (expired)");
  EXPECT_FALSE(processor.held("sess-1", "L.txt"));
}

// Each request is built normally, then headers 1 and 2, the encoding and type in piece_request's
// order, are overwritten. A body that isn't exactly one whole gzip member gives 400, and a wrong
// encoding or type gives 415. Nothing is held until a good body arrives.
TEST_F(UploadProcessor, RefusesBodiesThatAreNotOneWholeGzipMember) {
  auto send = http_send();
  auto raw = [&](std::string body, std::string encoding, std::string type) {
    Request request = agent::upload::piece_request(pass, "L.txt", 0, body);
    request.headers[1].value = encoding;
    request.headers[2].value = type;
    return agent::upload::answer(request.url, send(request)).value().status;
  };
  std::string good = agent::upload::gzip("abc");
  EXPECT_EQ(raw(good.substr(0, good.size() - 4), "gzip", "application/octet-stream"), 400);  // cut short
  EXPECT_EQ(raw(good + good, "gzip", "application/octet-stream"), 400);                      // two members
  EXPECT_EQ(raw("abc", "identity", "application/octet-stream"), 415);
  EXPECT_EQ(raw(good, "gzip", "text/plain"), 415);
  EXPECT_FALSE(processor.held("sess-1", "L.txt"));
  EXPECT_EQ(raw(good, "gzip", "application/octet-stream"), 200);
  EXPECT_EQ(processor.held("sess-1", "L.txt"), "abc");
}

// Each fault here affects only the next matching request, as the retries that succeed right after
// show.
TEST_F(UploadProcessor, PlaysFailures) {
  using Fault = ProcessorStandIn::Fault;
  auto send = http_send();
  const std::string status_url = processor.url() + "/v1/sessions/sess-1";

  processor.fail(Fault{.on = Fault::On::Status, .status = 429, .error = "slow down", .retry_after = "7"});
  Request status = agent::upload::status_request(pass);
  Outcome busy = send(status);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  // Response::header finds the Retry-After value when asked in lower case.
  EXPECT_EQ(busy->header("retry-after"), "7");

  processor.fail(Fault{.status = 500});
  EXPECT_EQ(agent::upload::ask_status(passes, send).error(),
            "asking " + status_url + ": 500 the stand-in failed on purpose");

  // Dropped while the piece arrives: no answer, nothing kept.
  processor.fail(Fault{.kind = Fault::Kind::Drop, .on = Fault::On::Piece});
  // A dropped connection gives no answer and keeps nothing, so the same piece succeeds when sent
  // again.
  EXPECT_FALSE(post("L.txt", 0, "first"));
  EXPECT_FALSE(processor.held("sess-1", "L.txt"));
  EXPECT_EQ(post("L.txt", 0, "first"), Piece::Accepted{5});

  // The piece kept but its answer lost: sent again, it is found held.
  processor.fail(Fault{.kind = Fault::Kind::LoseAnswer, .on = Fault::On::Piece});
  EXPECT_FALSE(post("L.txt", 5, "second"));
  EXPECT_EQ(processor.held("sess-1", "L.txt"), "firstsecond");
  // The resent piece overlaps what is held and matches, so it is accepted with the full 11 bytes.
  EXPECT_EQ(post("L.txt", 5, "second"), Piece::Accepted{11});

  // A slow answer outlasts the client's limit; a patient client gets it.
  processor.fail(Fault{.kind = Fault::Kind::Slow, .delay = std::chrono::milliseconds(400)});
  // A 400 ms delay against a 100 ms client limit times out, while 50 ms against the default 10 s
  // doesn't.
  EXPECT_FALSE(agent::upload::ask_status(passes, http_send(std::chrono::milliseconds(100))));
  processor.fail(Fault{.kind = Fault::Kind::Slow, .delay = std::chrono::milliseconds(50)});
  EXPECT_EQ(agent::upload::ask_status(passes, send).value(), (std::vector<FileStatus>{{"L.txt", 11, false}}));

  // A byte count given as a string.
  processor.fail(Fault{.on = Fault::On::Piece, .status = 200, .body = R"({"bytes":"12"})"});
  // The failed piece's URL is status_url plus the file path and offset.
  EXPECT_EQ(post("L.txt", 11, "x").error(), "uploading to " + status_url + "/files/L.txt?offset=11: 200 ");
}

// Stopping the processor must not wait out a held 60-second answer. The loop waits up to about one
// second, 500 rounds of 2 ms, for the request to arrive. Then stop and the client's join must
// finish within 5 seconds.
TEST_F(UploadProcessor, StopsWhileAnAnswerIsHeldBack) {
  processor.fail(
      ProcessorStandIn::Fault{.kind = ProcessorStandIn::Fault::Kind::Slow, .delay = std::chrono::seconds(60)});
  std::thread client([&] { (void)agent::upload::ask_status(passes, http_send()); });
  for (int i = 0; i < 500 && processor.seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto started = std::chrono::steady_clock::now();
  processor.stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace

namespace {

// Mounts the processor on the API test server and admits any token the API maps to a session, so a
// pass from start_session is accepted. Once the API expires its passes, the processor refuses the
// same pass as invalid.
TEST(UploadProcessorMounted, TakesThePassesTheAgentApiStandInHandsOut) {
  TempDir dir;
  ProcessorStandIn processor{dir / "processor"};
  testing_support::StandIn::Options options;
  options.mount = [&processor](testing_support::StandIn& api) {
    processor.mount(api.server());
    processor.admit_with([&api](const std::string& token) { return api.session_of_pass(token); });
  };
  testing_support::StandIn api(options);
  // The agent's API client starts a session, which gives the session id, the processor address and
  // the pass.
  agent::api::Server server(api.url(), agent::http::Client::Tray);
  auto session = server.start_session(api.add_token());
  ASSERT_TRUE(session) << session.error().display();
  Pass pass{session->session_id, session->processor_url, session->pass};
  agent::upload::GetPass passes = [&](PassWanted) -> std::expected<Pass, std::string> { return pass; };

  EXPECT_EQ(agent::upload::post_piece(passes, http_send(), "L.txt", 0, agent::upload::gzip("abc")), Piece::Accepted{3});
  EXPECT_EQ(processor.held(session->session_id, "L.txt"), "abc");
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).value(), (std::vector<FileStatus>{{"L.txt", 3, false}}));

  api.expire_passes();
  EXPECT_EQ(agent::upload::ask_status(passes, http_send()).error(),
            agent::upload::session_url(pass, "") + ": the processor refused the upload pass (invalid)");
}

}  // namespace
