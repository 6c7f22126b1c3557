// The Settings page's own scheme: which built-in file, or which refusal,
// answers a request, and the headers every answer carries.
#include "ui/serve.h"
#include "window/serve.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tray {
namespace {

using testing_support::read_file;

// The page files are read from the source tree once, at static initialization, so the expected
// bodies are exactly the files on disk.
const std::filesystem::path page_folder = std::filesystem::path(MORVISH_SOURCE_DIR) / "tray/page";
const std::string html = read_file(page_folder / "index.html");
const std::string css = read_file(page_folder / "settings.css");
const std::string js = read_file(page_folder / "settings.js");

constexpr const char* html_type = "text/html; charset=utf-8";
constexpr const char* css_type = "text/css; charset=utf-8";
constexpr const char* js_type = "text/javascript; charset=utf-8";
// Both 404 and 405 answers use this type and have an empty body.
constexpr const char* refusal_type = "text/plain; charset=utf-8";

// Every answer, served or refused, carries these four headers. The whole vector is compared, so
// their order is checked too.
std::vector<std::pair<std::string, std::string>> headers(const std::string& type) {
  return {{"Content-Type", type},
          {"Content-Security-Policy", std::string(window::content_security_policy)},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

// Only GET, matched case-sensitively, serves anything, and the path must match exactly: empty,
// "/", "/index.html" or one of the two assets. Any other GET is a 404. Any other method is a 405
// even for an unknown path, so the method is checked before the path.
TEST(Serve, MethodAndPathChooseTheAnswer) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    const std::string* body;  // null: empty
  } cases[] = {
      {"GET", "", 200, html_type, &html},
      {"GET", "/", 200, html_type, &html},
      {"GET", "/index.html", 200, html_type, &html},
      {"GET", "/settings.css", 200, css_type, &css},
      {"GET", "/settings.js", 200, js_type, &js},
      {"GET", "/Settings.css", 404, refusal_type, nullptr},
      {"GET", "/index.htm", 404, refusal_type, nullptr},
      {"GET", "//", 404, refusal_type, nullptr},
      {"GET", "/settings.js/", 404, refusal_type, nullptr},
      {"GET", "settings.js", 404, refusal_type, nullptr},
      {"GET", "/fixtures/starting.json", 404, refusal_type, nullptr},
      {"HEAD", "/", 405, refusal_type, nullptr},
      {"POST", "/", 405, refusal_type, nullptr},
      {"get", "/", 405, refusal_type, nullptr},
      {"POST", "/nowhere", 405, refusal_type, nullptr},
  };
  for (const auto& c : cases) {
    const auto served = window::serve(c.method, c.path);
    EXPECT_EQ(served.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(served.content_type, c.type) << c.method << " " << c.path;
    EXPECT_EQ(served.body, c.body ? *c.body : std::string()) << c.method << " " << c.path;
  }
}

// The scheme and authority are stripped whatever the authority holds, even when it is empty or has
// a bad port. Query and fragment are dropped, and a missing path counts as the page. A path
// without a leading slash is a 404, and percent-escapes are not decoded.
TEST(Serve, AnswersTheAddressesPathWithTheFourHeadersInOrder) {
  struct Case {
    const char* method;
    const char* url;
    int status;
    const char* type;
    const std::string* body;
  } cases[] = {
      {"GET", "morvish://localhost/", 200, html_type, &html},
      {"GET", "morvish://localhost", 200, html_type, &html},
      {"GET", "morvish://localhost/index.html?from=menu", 200, html_type, &html},
      {"GET", "morvish://localhost/settings.js?v=2", 200, js_type, &js},
      {"GET", "morvish://localhost/settings.js#top", 200, js_type, &js},
      {"GET", "https://morvish.localhost/settings.css", 200, css_type, &css},
      {"GET", "/settings.css?v=1", 200, css_type, &css},  // origin form, as some servers hand it over
      {"GET", "", 200, html_type, &html},                 // neither a path nor a scheme
      {"GET", "morvish:", 200, html_type, &html},         // a scheme and no path
      {"GET", "morvish:/settings.js", 200, js_type, &js},
      {"GET", "morvish:/settings.css?v=1#top", 200, css_type, &css},
      {"GET", "morvish:settings.js", 404, refusal_type, nullptr},
      {"GET", "settings.js", 404, refusal_type, nullptr},
      {"GET", "morvish:///settings.js", 200, js_type, &js},  // an empty authority
      {"GET", "morvish://localhost:x/settings.js", 200, js_type, &js},
      {"GET", "morvish://localhost//", 404, refusal_type, nullptr},
      {"GET", "morvish://localhost/Settings.css", 404, refusal_type, nullptr},
      {"GET", "morvish://localhost/%73ettings.css", 404, refusal_type, nullptr},
      {"GET", "morvish://localhost/index.htm", 404, refusal_type, nullptr},
      {"HEAD", "morvish://localhost/", 405, refusal_type, nullptr},
      {"POST", "morvish://localhost/settings.js", 405, refusal_type, nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = ui::serve({c.method, c.url});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.url;
    EXPECT_EQ(answer.headers, headers(c.type)) << c.method << " " << c.url;
    EXPECT_EQ(answer.body, c.body ? *c.body : std::string()) << c.method << " " << c.url;
  }
}

// The document must carry the same policy as the header, in a meta tag, and must load its
// stylesheet and deferred script by relative name, so the requests for them reach the two served
// assets.
TEST(Serve, TheDocumentRepeatsThePolicyAndLoadsItsTwoFiles) {
  const std::string meta = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                           std::string(window::content_security_policy) + "\">";
  EXPECT_NE(html.find(meta), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"settings.css\">"), std::string::npos);
  EXPECT_NE(html.find("<script src=\"settings.js\" defer></script>"), std::string::npos);
}

}  // namespace
}  // namespace tray
