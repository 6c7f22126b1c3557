/*
 * Tests the generic event loop and the in-memory headless UI backend, then runs the shared UI
 * contract suite against that backend. The loop hands its handler Init, then posted user events
 * and backend events such as close requests and Ending, until the handler exits or the backend
 * ends the application; after that, proxies report false. The headless backend keeps the status
 * menu, dialogs, web windows and a bounded history of operations in memory. It takes clicks,
 * dialog answers and page messages from test calls or from files it follows, and it reaches the
 * loop through the link given by attach. HeadlessDriver adapts the backend to the contract: it
 * reads the shown menu and answers held dialogs from helper threads.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/loop.h"
#include "testing/temp_dir.h"
#include "ui_contract.h"

namespace tray::platform {
namespace {

using namespace std::chrono_literals;

// The shared_ptr's use count shows whether any copy of a posted event is still held anywhere.
struct Payload {
  std::shared_ptr<int> held;
};

// The post made during Init sits behind the exit, so it is never handled. A use count back at 1
// shows that the queue freed it. post and wake then fail, both while the loop object still exists
// and after it is destroyed.
TEST(EventLoop, PostsAfterTheEndAreDroppedWithTheirPayload) {
  Headless ui;
  auto counter = std::make_shared<int>(0);
  Proxy<Payload> proxy;
  {
    EventLoop<Payload> loop(ui);
    proxy = loop.proxy();
    int code = loop.run([&](Event<Payload>&& event, ControlFlow& flow) {
      if (std::holds_alternative<Init>(event)) {
        // Queued behind the exit: never handled, freed with the queue.
        proxy.post({counter});
        flow.exit(3);
      }
      if (std::holds_alternative<Payload>(event)) ADD_FAILURE() << "an event after the exit";
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_FALSE(proxy.post({counter}));
    EXPECT_FALSE(proxy.wake());
  }
  // The loop is gone too: the proxy outlives it harmlessly.
  EXPECT_FALSE(proxy.post({counter}));
  EXPECT_EQ(counter.use_count(), 1);
}

// run throws logic_error both when it is called from inside its own handler and when it is called
// again after it has returned.
TEST(EventLoop, RunsOnceAndNeverInsideItself) {
  Headless ui;
  EventLoop<int> loop(ui);
  bool refused = false;
  loop.run([&](Event<int>&& event, ControlFlow& flow) {
    if (std::holds_alternative<Init>(event)) {
      try {
        loop.run([](Event<int>&&, ControlFlow&) {});
      } catch (const std::logic_error&) {
        refused = true;
      }
      flow.exit(0);
    }
  });
  EXPECT_TRUE(refused);
  EXPECT_THROW(loop.run([](Event<int>&&, ControlFlow&) {}), std::logic_error);
}

// attach gives the backend the loop's link, and that link carries the close request and the
// ending. The close sent during Init reaches the handler before Ending, the post made during
// Ending is never handled, and an end via end_application returns 0.
TEST(EventLoop, EndingAndCloseRequestsComeFromTheBackend) {
  Headless ui;
  EventLoop<int> loop(ui);
  ui.attach(loop.link());
  auto proxy = loop.proxy();
  std::vector<std::string> seen;
  int code = loop.run([&](Event<int>&& event, ControlFlow&) {
    if (std::holds_alternative<Init>(event)) {
      loop.link().close_requested(WindowId{42});
      ui.end_application();
    } else if (auto* c = std::get_if<CloseRequested>(&event)) {
      seen.push_back("close " + std::to_string(c->window.value));
    } else if (std::holds_alternative<Ending>(event)) {
      seen.push_back("ending");
      proxy.post(1);  // the loop ends after this event: dropped
    } else {
      seen.push_back("event");
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"close 42", "ending"}));
  EXPECT_FALSE(proxy.post(2));
}

// The backends' calls are checked, in debug builds, for the thread they
// come from: the running loop's, else the one that made the backend.
TEST(UiThreadDeathTest, ACallFromAnotherThreadEndsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  // The threadsafe style re-runs the test binary for each death statement instead of forking
  // mid-test, which matters because the second statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Headless ui;
        std::thread([&] { (void)ui.create_menu(); }).join();
      },
      "Ui::create_menu called off the loop's thread");
  // The backend is made on this thread but the loop runs on runner, so once Init signals, a call
  // from here is off the loop's thread. The wait is bounded so that a loop that never starts
  // cannot hang the child, and detach keeps runner's destructor from terminating the process when
  // that wait times out.
  EXPECT_DEATH(
      {
        Headless ui;
        EventLoop<int> loop(ui);
        std::promise<void> running;
        std::thread runner([&] {
          loop.run([&](Event<int>&& event, ControlFlow&) {
            if (std::holds_alternative<Init>(event)) running.set_value();
          });
        });
        if (running.get_future().wait_for(10s) == std::future_status::ready)
          ui.set_text(NativeItem{}, "made here, called while the loop runs elsewhere");
        runner.detach();
      },
      "Ui::set_text called off the loop's thread");
#endif
}

// ---- the headless backend ----------------------------------------------------------

IconImage pixel() { return {std::vector<std::uint8_t>(4, 255), 1, 1}; }

// Items keep the id they are given, and items without one get a generated id starting with
// "native-". set_text and set_enabled change items in place and record neither a new menu nor a
// menu swap. Setting a new menu records both, and it leaves the old menu's items detached.
// Destroying the StatusItem removes it from what is shown.
TEST(Headless, MenusChangeInPlaceOrAreReplacedAndTheLogTellsWhich) {
  Headless ui;
  auto menu = ui.create_menu();
  auto status = ui.create_item({ItemKind::Plain, "Starting…", false, false, std::nullopt});
  auto sub = ui.create_item({ItemKind::Submenu, "Help", true, false, std::nullopt});
  auto save = ui.create_item({ItemKind::Plain, "Save log file for support…", true, false, "save-logs"});
  ASSERT_TRUE(ui.append(menu, status));
  ASSERT_TRUE(ui.append(menu, sub));
  ASSERT_TRUE(ui.append(sub, save));
  // save already lives in sub, so a second append is refused.
  EXPECT_FALSE(ui.append(menu, save)) << "an item lives in one menu";
  auto item = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(item);

  auto shown = ui.status();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, "Morvish");
  ASSERT_EQ(shown->menu.size(), 2u);
  EXPECT_EQ(shown->menu[1].children.at(0).id, "save-logs");
  EXPECT_TRUE(shown->menu[0].id.starts_with("native-")) << "items without an id get the menu's own";

  // The history is cleared before each phase so that the counts cover only that phase's calls.
  ui.clear_operations();
  ui.set_text(status, "Uploading 1 MB");
  ui.set_enabled(save, false);
  EXPECT_EQ(ui.count(Op::TextSet), 1u);
  EXPECT_EQ(ui.count(Op::EnabledSet), 1u);
  EXPECT_EQ(ui.count(Op::MenuCreated) + ui.count(Op::StatusMenuSet), 0u);
  EXPECT_EQ(ui.status()->menu[0].text, "Uploading 1 MB");
  EXPECT_FALSE(ui.status()->menu[1].children[0].enabled);

  ui.clear_operations();
  auto rebuilt = ui.create_menu();
  ASSERT_TRUE(ui.append(rebuilt, ui.create_item({ItemKind::Plain, "Quit Morvish", true, false, "quit"})));
  item->set_menu(rebuilt);
  item->set_tooltip("Morvish: uploading");
  ASSERT_TRUE(item->set_icon(pixel(), true));
  EXPECT_EQ(ui.count(Op::MenuCreated), 1u);
  EXPECT_EQ(ui.count(Op::StatusMenuSet), 1u);
  EXPECT_EQ(ui.count(Op::StatusTooltipSet), 1u);
  EXPECT_EQ(ui.count(Op::StatusIconSet), 1u);
  EXPECT_EQ(ui.status()->menu.size(), 1u);
  // The replaced menu's items are gone: changing them does nothing.
  ui.clear_operations();
  ui.set_text(status, "stale");
  EXPECT_TRUE(ui.operations().empty());

  *item = StatusItem();
  EXPECT_FALSE(ui.status());
  EXPECT_EQ(ui.count(Op::StatusItemRemoved), 1u);
}

// The handler gets an id only for an enabled item in the shown menu. The disabled sign-in item and
// the ids not in the menu are dropped.
TEST(Headless, ClicksReachTheHandlerOnlyForEnabledItemsWithTheirId) {
  Headless ui;
  EventLoop<std::string> loop(ui);
  auto proxy = loop.proxy();
  ui.set_menu_click_handler([&](const std::string& id) { proxy.post(id); });
  auto menu = ui.create_menu();
  auto off = ui.create_item({ItemKind::Plain, "Sign in", false, false, "sign-in"});
  auto on = ui.create_item({ItemKind::Check, "Start Morvish at login", true, true, "start-at-login"});
  ASSERT_TRUE(ui.append(menu, off));
  ASSERT_TRUE(ui.append(menu, on));
  auto item = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(item);

  ui.click("sign-in");
  ui.click("nothing-like-it");
  ui.click("start-at-login");
  ui.click("quit");  // not in the menu either
  // Native events run in order: this one comes after every click.
  ui.run_native([&] { proxy.post("end"); });
  std::vector<std::string> seen;
  loop.run([&](Event<std::string>&& event, ControlFlow& flow) {
    auto* s = std::get_if<std::string>(&event);
    if (s && *s == "end") flow.exit(0);
    else if (s) seen.push_back(*s);
  });
  EXPECT_EQ(seen, std::vector<std::string>{"start-at-login"});
  // The item was created checked, and the single click that got through toggled it off.
  EXPECT_FALSE(ui.status()->menu[1].checked) << "the check item toggled itself";
}

// Runs the loop, bounded, over the texts posted to it: once the first has
// come, a line is added to the followed file in two writes (its end in the
// second); the loop ends with the second text. The texts that came.
std::vector<std::string> follow(EventLoop<std::string>& loop, const std::filesystem::path& file,
                                const std::string& head, const std::string& tail) {
  // Results are returned even on timeout, so a stall shows up as a shorter list instead of a hang.
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  loop.run([&](Event<std::string>&& event, ControlFlow& flow) {
    if (std::chrono::steady_clock::now() > deadline) flow.exit(1);
    // Without this, the handler would run only when an event arrives. Asking to wake every 20 ms
    // lets the deadline check run while the loop sees no events.
    flow.wait_until(std::chrono::steady_clock::now() + 20ms);
    auto* s = std::get_if<std::string>(&event);
    if (!s) return;
    seen.push_back(*s);
    // The line is written in two parts after the first text, so a follower that sent a partial
    // line would produce "qu" instead of the whole id.
    if (seen.size() == 1) {
      testing_support::append_file(file, head);
      testing_support::append_file(file, tail);
    } else {
      flow.exit(0);
    }
  });
  return seen;
}

// The comment line is skipped and the line already in the file is delivered first. The appended
// line then arrives only once its newline is written.
TEST(Headless, ClicksComeFromAFileAsItGrows) {
  testing_support::TempDir dir;
  auto file = dir / "clicks";
  testing_support::write_file(file, "# a comment\nsign-in\n");
  Headless::Options options;
  options.clicks = file;
  Headless ui(std::move(options));
  EventLoop<std::string> loop(ui);
  auto proxy = loop.proxy();
  ui.set_menu_click_handler([&](const std::string& id) { proxy.post(id); });
  auto menu = ui.create_menu();
  ASSERT_TRUE(ui.append(menu, ui.create_item({ItemKind::Plain, "Sign in", true, false, "sign-in"})));
  ASSERT_TRUE(ui.append(menu, ui.create_item({ItemKind::Plain, "Quit Morvish", true, false, "quit"})));
  auto item = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(item);
  ui.start_following();
  EXPECT_EQ(follow(loop, file, "qu", "it\n"), (std::vector<std::string>{"sign-in", "quit"}));
}

TEST(Headless, KeepsOnlyARecentHistoryOfOperationsAndDialogs) {
  Headless ui;
  auto status = ui.create_item({ItemKind::Plain, "Starting…", false, false, std::nullopt});
  ui.clear_operations();
  // With a limit of L, L+10 of each are made. Numbers 1 to 10 are dropped, so the oldest entry
  // kept is number 11 and the newest is L+10.
  const std::size_t made = Headless::history_limit + 10;
  for (std::size_t n = 1; n <= made; ++n) {
    ui.set_text(status, fmt::format("Uploading {} MB", n));
    ui.show_message({MessageLevel::Info, fmt::format("{}", n), "…", {}});
  }
  auto operations = ui.operations();
  ASSERT_EQ(operations.size(), Headless::history_limit);
  EXPECT_EQ(ui.count(Op::TextSet), Headless::history_limit);
  // An operation's detail holds the new text in double quotes.
  EXPECT_EQ(operations.front().detail, "\"Uploading 11 MB\"");
  EXPECT_EQ(operations.back().detail, fmt::format("\"Uploading {} MB\"", made));
  auto dialogs = ui.dialogs();
  ASSERT_EQ(dialogs.size(), Headless::history_limit);
  EXPECT_EQ(std::get<MessageDialog>(dialogs.front()).title, "11");
  EXPECT_EQ(std::get<MessageDialog>(dialogs.back()).title, fmt::format("{}", made));
}

// Scripted answers are used in order, one per dialog shown. There are two scripted dialogs, four
// unscripted ones and one wrong-kind answer, and all seven are recorded. Each dialog is also
// passed as lines to the echo callback.
TEST(Headless, DialogsTakeScriptedAnswersInOrderElseTheyAreDismissed) {
  std::vector<std::string> echoed;
  Headless ui(Headless::Options{.echo = [&](const std::string& l) { echoed.push_back(l); },
                                .answers = {MessageAnswer::button("Install"), PickedFolder{"/games/wow"}}});
  EXPECT_EQ(ui.show_message({MessageLevel::Info, "Install the Morvish logging addon?", "…", {"Install", "Cancel"}}),
            MessageAnswer::button("Install"));
  EXPECT_EQ(ui.pick_folder({"Choose the World of Warcraft folder", std::nullopt, std::nullopt}),
            std::filesystem::path("/games/wow"));
  // Nothing scripted: one button is OK, several are cancelled, pickers cancel.
  EXPECT_EQ(ui.show_message({MessageLevel::Error, "Morvish", "Morvish can't start: x", {}}).kind,
            MessageAnswer::Kind::Ok);
  // With two buttons and no script, the answer is Cancel, not the first button.
  EXPECT_EQ(ui.show_message({MessageLevel::Info, "T", "x", {"Turn on", "Cancel"}}).kind, MessageAnswer::Kind::Cancel);
  EXPECT_FALSE(ui.pick_save_file({"Save Morvish's log file for support", "Morvish-logs.zip", {}, {}, {}}));
  EXPECT_TRUE(ui.pick_files({"Choose combat logs to upload", {{"Combat logs", {"txt", "gz"}}}, {}, {}}).empty());
  // An answer of the wrong kind is used up and the dialog dismissed.
  ui.answer(PickedFiles{{"/a.txt"}});
  EXPECT_FALSE(ui.pick_folder({"x", {}, {}}));

  auto dialogs = ui.dialogs();
  ASSERT_EQ(dialogs.size(), 7u);
  EXPECT_EQ(std::get<MessageDialog>(dialogs[0]).title, "Install the Morvish logging addon?");
  EXPECT_EQ(std::get<OpenFilesDialog>(dialogs[5]).filters.at(0).extensions, (std::vector<std::string>{"txt", "gz"}));
  EXPECT_FALSE(echoed.empty());
}

// Each non-blank line that isn't a comment gives one answer, so 12 lines give 10. File names are
// split on tabs, so a name may hold a space. A bare folder or files line gives an empty answer. An
// unknown word, text after ok, and button with no label are all errors.
TEST(Headless, AnswerScriptsRead) {
  auto answers = parse_answers(
      "# a script\nok\ncancel\nyes\nno\nbutton Turn on\nfolder /g/World of Warcraft\n"
      "folder\nsave /tmp/x.zip\nfiles /a.txt\t/b c.txt.gz\nfiles\n\n");
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 10u);
  EXPECT_EQ(std::get<MessageAnswer>((*answers)[4]), MessageAnswer::button("Turn on"));
  EXPECT_EQ(std::get<PickedFolder>((*answers)[5]).folder, std::filesystem::path("/g/World of Warcraft"));
  EXPECT_FALSE(std::get<PickedFolder>((*answers)[6]).folder);
  EXPECT_EQ(std::get<PickedFiles>((*answers)[8]).files, (std::vector<std::filesystem::path>{"/a.txt", "/b c.txt.gz"}));
  EXPECT_TRUE(std::get<PickedFiles>((*answers)[9]).files.empty());

  for (const char* bad : {"maybe", "ok please", "button"}) EXPECT_FALSE(parse_answers(bad)) << bad;
}

// Pixel data must be width × height × 4 bytes, so 32 × 32 needs 4096 bytes. With 100 bytes it
// fails, and the error names the size. A zero size fails even with zero bytes.
TEST(Headless, IconsMustFitTheirSize) {
  Headless ui;
  EXPECT_TRUE(ui.make_icon(std::vector<std::uint8_t>(32 * 32 * 4), 32, 32));
  auto bad = ui.make_icon(std::vector<std::uint8_t>(100), 32, 32);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("32 x 32"), std::string::npos);
  EXPECT_FALSE(ui.make_icon({}, 0, 0));

  // The app menu is stored as given and can be read back by index.
  EXPECT_TRUE(ui.set_app_menu(
      {{"Morvish", {StandardItem::CloseWindow}}, {"Edit", {StandardItem::Copy, StandardItem::SelectAll}}}));
  ASSERT_TRUE(ui.app_menu());
  EXPECT_EQ(ui.app_menu()->at(1).title, "Edit");
}

// Without the web_windows option, opening fails at the Window layer and records nothing, and with
// no window open, navigate is refused.
TEST(Headless, NoWebWindowsUnlessAskedFor) {
  Headless ui;
  auto window = ui.open_web_window(WebWindowSpec{});
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().layer, WebWindowError::Layer::Window);
  EXPECT_EQ(window.error().display(), "there are no windows without a desktop");
  EXPECT_TRUE(ui.web_windows().empty());
  EXPECT_FALSE(ui.navigate("morvish://localhost/"));
}

// A spec whose handlers say what they were given.
WebWindowSpec recording_spec(std::vector<std::string>& messages) {
  // serve echoes the method and URL as the body, navigation is allowed only within the spec's own
  // scheme, and each page message is recorded as its sender, a space, then its body.
  WebWindowSpec spec;
  spec.title = "Morvish settings";
  spec.data_folder = "/tmp/webview";
  spec.scheme = "morvish";
  spec.start_url = "morvish://localhost/";
  spec.serve = [](const WebRequest& r) { return WebResponse{200, {}, r.method + " " + r.url}; };
  spec.allow_navigation = [](const std::string& url) { return url.starts_with("morvish:"); };
  spec.on_message = [&messages](const std::string& body, const std::string& sender) {
    messages.push_back(sender + " " + body);
  };
  return spec;
}

// Script results are delivered during evaluate_script itself. While fail_scripts holds a text,
// each script fails with it and is not recorded; nullopt lifts that. navigate consults
// allow_navigation and request goes to serve. A page message defaults its sender to the start
// address.
TEST(Headless, AWebWindowRecordsWhatItIsGivenAndItsPagePosts) {
  Headless ui(Headless::Options{.web_windows = true});
  EventLoop<int> loop(ui);
  ui.attach(loop.link());
  std::vector<std::string> messages;
  auto made = ui.open_web_window(recording_spec(messages));
  ASSERT_TRUE(made);
  auto& window = **made;
  window.bring_forward();
  EXPECT_EQ(window.title(), "Morvish settings");
  window.set_title("Welcome to Morvish");

  std::vector<ScriptResult> results;
  window.evaluate_script("window.morvishRender && window.morvishRender({\"title\":\"x\"});",
                         [&](ScriptResult r) { results.push_back(r); });
  ui.fail_scripts("the page crashed");
  window.evaluate_script("1", [&](ScriptResult r) { results.push_back(r); });
  ui.fail_scripts(std::nullopt);
  ASSERT_EQ(results.size(), 2u) << "told at once";
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(results[1], ScriptResult(std::unexpected(std::string("the page crashed"))));

  EXPECT_EQ(ui.navigate("morvish://localhost/settings.js"), true);
  EXPECT_EQ(ui.navigate("https://example.com/"), false);
  EXPECT_EQ(ui.request({"GET", "morvish://localhost/"})->body, "GET morvish://localhost/");

  // The page's messages are native events, from its own address unless told.
  ui.post_page_message(R"({"kind":"ready"})");
  ui.post_page_message(R"({"kind":"signIn"})", "https://example.com/");
  std::optional<WindowId> closed;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  loop.run([&](Event<int>&& event, ControlFlow& flow) {
    if (std::chrono::steady_clock::now() > deadline) flow.exit(1);
    // The handler wakes every 5 ms, so it keeps checking after the last message has arrived.
    flow.wait_until(std::chrono::steady_clock::now() + 5ms);
    if (auto* close = std::get_if<CloseRequested>(&event)) {
      closed = close->window;
      flow.exit(0);
    } else if (messages.size() == 2 && !closed) {
      // This imitates the user closing the window. The close reaches the loop as CloseRequested
      // carrying the window's id, and the window stays open.
      ui.close_web_window();
    }
  });
  EXPECT_EQ(messages, (std::vector<std::string>{R"(morvish://localhost/ {"kind":"ready"})",
                                                R"(https://example.com/ {"kind":"signIn"})"}));
  EXPECT_EQ(closed, window.id()) << "the user's close is a request to the loop";

  auto shown = ui.web_windows();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Welcome to Morvish");
  EXPECT_EQ(shown[0].width, 520);
  EXPECT_EQ(shown[0].data_folder, "/tmp/webview");
  EXPECT_EQ(shown[0].brought_forward, 1u);
  EXPECT_EQ(shown[0].scripts.size(), 1u) << "a script that failed didn't run";
  EXPECT_TRUE(shown[0].open);

  // Dropping the last handle closes the window, after which navigate and request are refused.
  made->reset();
  EXPECT_FALSE(ui.web_windows()[0].open);
  EXPECT_FALSE(ui.navigate("morvish://localhost/"));
  EXPECT_FALSE(ui.request({"GET", "morvish://localhost/"}));
}

// The view is the text between the parentheses of that exact render call, and it is empty when
// there is no argument. Any other script, or a call that isn't closed, has no view.
TEST(Headless, TheRenderedViewOfAScript) {
  EXPECT_EQ(rendered_view("window.morvishRender && window.morvishRender({\"a\":1});"), "{\"a\":1}");
  EXPECT_EQ(rendered_view("window.morvishRender && window.morvishRender();"), "");
  EXPECT_EQ(rendered_view("alert(1)"), std::nullopt);
  EXPECT_EQ(rendered_view("window.morvishRender && window.morvishRender({}"), std::nullopt);
}

TEST(Headless, ThePagesMessagesComeFromAFileAndItsViewsGoToAnother) {
  testing_support::TempDir dir;
  auto file = dir / "page";
  // A CRLF ending is accepted and a blank line is skipped.
  testing_support::write_file(file, "{\"kind\":\"ready\"}\r\n\n");
  Headless ui(Headless::Options{.page = file});
  EventLoop<std::string> loop(ui);
  ui.attach(loop.link());
  auto proxy = loop.proxy();
  std::vector<std::string> unused;
  auto spec = recording_spec(unused);
  spec.on_message = [&](const std::string& body, const std::string& sender) { proxy.post(sender + " " + body); };
  auto made = ui.open_web_window(std::move(spec));
  ASSERT_TRUE(made);
  (*made)->evaluate_script("window.morvishRender && window.morvishRender({\"n\":1});", {});
  (*made)->evaluate_script("document.title", {});
  (*made)->evaluate_script("window.morvishRender && window.morvishRender({\"n\":2});", {});
  ui.start_following();
  EXPECT_EQ(follow(loop, file, "{\"kind\":\"cl", "ose\"}\n"),
            (std::vector<std::string>{R"(morvish://localhost/ {"kind":"ready"})",
                                      R"(morvish://localhost/ {"kind":"close"})"}));
  // Only render calls write a view, one line each, to a file named after the followed one;
  // "document.title" is left out.
  EXPECT_EQ(testing_support::read_file(dir / "page.views"), "{\"n\":1}\n{\"n\":2}\n");
}

// ---- what every backend does alike ---------------------------------------------

// The headless backend driven as the contract asks: dialogs wait for the
// answer a helper thread gives once they show.
class HeadlessDriver {
 public:
  // hold_dialogs makes each dialog wait until an answer is given, so a dialog must be answered
  // from a thread other than the one showing it.
  HeadlessDriver() : ui_(Headless::Options{.hold_dialogs = true}) {}
  ~HeadlessDriver() {
    // Helpers read ui_, so each is joined before ui_ is destroyed.
    for (auto& helper : helpers_) helper.join();
  }

  Headless& ui() { return ui_; }

  // Without a status item there is no menu; otherwise the shown items are converted recursively,
  // children included.
  std::optional<std::vector<contract::Entry>> menu() const {
    auto status = ui_.status();
    if (!status) return std::nullopt;
    return entries(status->menu);
  }

  // A text that matches no item is clicked as if it were an id.
  void click(const std::string& text) { ui_.click(id_of(text).value_or(text)); }

  // The dialog count taken now lets the helper detect the next dialog by the count growing. The
  // helper then runs meanwhile while that dialog is held, waits for ready, and answers. Each wait
  // gives up after 10 s and answers anyway.
  void answer_next(DialogAnswer answer, std::function<void()> meanwhile, std::function<bool()> ready) {
    auto shown = ui_.dialogs().size();
    helpers_.emplace_back(
        [this, shown, answer = std::move(answer), meanwhile = std::move(meanwhile), ready = std::move(ready)] {
          auto until = std::chrono::steady_clock::now() + 10s;
          auto in_time = [&] { return std::chrono::steady_clock::now() < until; };
          while (ui_.dialogs().size() == shown && in_time()) std::this_thread::sleep_for(1ms);
          if (meanwhile) meanwhile();
          while (ready && !ready() && in_time()) std::this_thread::sleep_for(1ms);
          ui_.answer(answer);
        });
  }

 private:
  static std::vector<contract::Entry> entries(const std::vector<ShownItem>& items) {
    std::vector<contract::Entry> out;
    for (const auto& item : items)
      out.push_back({item.kind, item.text, item.enabled, item.checked, entries(item.children), item.native});
    return out;
  }
  std::optional<std::string> id_of(const std::string& text) const {
    // It is held in a std::function so the lambda can call itself for children.
    std::function<std::optional<std::string>(const std::vector<ShownItem>&)> find = [&](const auto& items) {
      for (const auto& item : items) {
        // The search is depth-first, an item before its children, and the first match wins.
        if (item.text == text) return std::optional<std::string>(item.id);
        if (auto found = find(item.children)) return found;
      }
      return std::optional<std::string>();
    };
    auto status = ui_.status();
    return status ? find(status->menu) : std::nullopt;
  }

  Headless ui_;
  std::vector<std::thread> helpers_;
};

}  // namespace

namespace contract {
// Runs every test of the typed contract suite with HeadlessDriver as its driver, reported under
// the Headless prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(Headless, UiContract, HeadlessDriver);
}

}  // namespace tray::platform
