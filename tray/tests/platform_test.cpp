#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/loop.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tray::platform {
namespace {

using namespace std::chrono_literals;

struct Numbered {
  int thread = 0;
  int seq = 0;
};

// Waits (bounded) until the condition holds; the loop runs on another thread.
template <class F>
bool eventually(F condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventLoop, PostsFromManyThreadsArriveOnceAndInOrderPerThread) {
  Headless ui;
  EventLoop<Numbered> loop(ui);
  constexpr int threads = 8, each = 500;
  std::vector<std::vector<int>> seen(threads);
  int total = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([proxy = loop.proxy(), t] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(proxy.post({t, i}));
    });

  int code = loop.run([&](Event<Numbered>&& event, ControlFlow& flow) {
    if (auto* n = std::get_if<Numbered>(&event)) {
      seen[n->thread].push_back(n->seq);
      if (++total == threads * each) flow.exit(7);
    }
  });
  for (auto& p : posters) p.join();

  EXPECT_EQ(code, 7);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(each)) << "thread " << t;
    for (int i = 0; i < each; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

struct Payload {
  std::shared_ptr<int> held;
};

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

TEST(EventLoop, AModalDialogsNestedWaitRunsClicksButNotTheHandler) {
  Headless ui(Headless::Options{.hold_dialogs = true});
  EventLoop<std::string> loop(ui);
  ui.attach(loop.link());
  auto proxy = loop.proxy();

  int depth = 0, deepest = 0;
  std::vector<std::string> order;
  std::atomic<bool> clicked{false};
  bool check_marked_when_reported = false;
  ui.set_menu_click_handler([&](const std::string& id) {
    // Runs inside the dialog's wait, on the loop's thread.
    order.push_back("click " + id + (depth == 1 ? " in the dialog" : ""));
    check_marked_when_reported = ui.status()->menu.at(0).checked;
    proxy.post("from the click");
    clicked = true;
  });
  std::optional<StatusItem> item;

  std::thread helper([&] {
    ASSERT_TRUE(eventually([&] { return ui.dialogs().size() == 1; }));
    proxy.post("posted during the dialog");
    ui.click("toggle");
    ASSERT_TRUE(eventually([&] { return clicked.load(); }));
    ui.answer(MessageAnswer::button("Turn on"));
  });

  loop.run([&](Event<std::string>&& event, ControlFlow& flow) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (std::holds_alternative<Init>(event)) {
      auto menu = ui.create_menu();
      auto check = ui.create_item({ItemKind::Check, "Tidy up", true, false, "toggle"});
      ASSERT_TRUE(ui.append(menu, check));
      auto made = ui.create_status_item({menu, {std::vector<std::uint8_t>(4, 255), 1, 1}, true, "Morvish"});
      ASSERT_TRUE(made);
      item = std::move(*made);
      auto answer = ui.show_message({MessageLevel::Info, "Tidy up old combat logs?", "text", {"Turn on", "Cancel"}});
      order.push_back("answered " + answer.label);
    } else if (auto* s = std::get_if<std::string>(&event)) {
      order.push_back(*s);
      if (*s == "from the click") flow.exit(0);
    }
    --depth;
  });
  helper.join();

  EXPECT_EQ(deepest, 1);
  EXPECT_TRUE(check_marked_when_reported);
  EXPECT_EQ(order, (std::vector<std::string>{"click toggle in the dialog", "answered Turn on",
                                             "posted during the dialog", "from the click"}));
}

TEST(EventLoop, AFakeDeadlineWakesTheLoopWithoutRealWaiting) {
  testing_support::FakeClock clock;
  Headless ui;
  EventLoop<int> loop(ui, clock);
  auto proxy = loop.proxy();
  std::atomic<bool> waiting{false};
  int timers = 0;

  auto started = std::chrono::steady_clock::now();
  std::thread runner([&] {
    loop.run([&](Event<int>&& event, ControlFlow& flow) {
      if (std::holds_alternative<Init>(event)) {
        flow.wait_until(clock.monotonic() + 30s);
        waiting = true;
      } else if (std::holds_alternative<Timer>(event)) {
        ++timers;
        flow.exit(0);
      }
    });
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  clock.advance(29s);
  proxy.wake();
  clock.advance(1s);
  proxy.wake();
  runner.join();
  EXPECT_EQ(timers, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(EventLoop, ARealDeadlineFiresOnTimeAndOnce) {
  Headless ui;
  EventLoop<int> loop(ui);
  auto proxy = loop.proxy();
  int timers = 0;
  std::chrono::steady_clock::duration waited{};
  auto started = std::chrono::steady_clock::now();

  loop.run([&](Event<int>&& event, ControlFlow& flow) {
    if (std::holds_alternative<Init>(event)) {
      flow.wait_until(std::chrono::steady_clock::now() + 5ms);
    } else if (std::holds_alternative<Timer>(event)) {
      waited = std::chrono::steady_clock::now() - started;
      // The deadline stays in the past: it must not fire again.
      if (++timers == 1) proxy.post(1);
    } else if (std::holds_alternative<int>(event)) {
      flow.exit(0);
    }
  });
  EXPECT_EQ(timers, 1);
  EXPECT_GE(waited, 5ms);
  EXPECT_LT(waited, 1s);
}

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

// ---- the headless backend ----------------------------------------------------------

IconImage pixel() { return {std::vector<std::uint8_t>(4, 255), 1, 1}; }

TEST(Headless, MenusChangeInPlaceOrAreReplacedAndTheLogTellsWhich) {
  Headless ui;
  auto menu = ui.create_menu();
  auto status = ui.create_item({ItemKind::Plain, "Starting…", false, false, std::nullopt});
  auto sub = ui.create_item({ItemKind::Submenu, "Help", true, false, std::nullopt});
  auto save = ui.create_item({ItemKind::Plain, "Save log file for support…", true, false, "save-logs"});
  ASSERT_TRUE(ui.append(menu, status));
  ASSERT_TRUE(ui.append(menu, sub));
  ASSERT_TRUE(ui.append(sub, save));
  EXPECT_FALSE(ui.append(menu, save)) << "an item lives in one menu";
  auto item = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(item);

  auto shown = ui.status();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, "Morvish");
  ASSERT_EQ(shown->menu.size(), 2u);
  EXPECT_EQ(shown->menu[1].children.at(0).id, "save-logs");
  EXPECT_TRUE(shown->menu[0].id.starts_with("native-")) << "items without an id get the menu's own";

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
  EXPECT_FALSE(ui.status()->menu[1].checked) << "the check item toggled itself";
}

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
  ui.start_reading_clicks();

  std::vector<std::string> seen;
  bool appended = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  loop.run([&](Event<std::string>&& event, ControlFlow& flow) {
    if (std::chrono::steady_clock::now() > deadline) flow.exit(1);
    flow.wait_until(std::chrono::steady_clock::now() + 20ms);
    auto* s = std::get_if<std::string>(&event);
    if (!s) return;
    seen.push_back(*s);
    if (*s == "quit") flow.exit(0);
    if (!appended) {
      // A line added later, and one whose end comes in a second write.
      testing_support::append_file(file, "qu");
      testing_support::append_file(file, "it\n");
      appended = true;
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"sign-in", "quit"}));
}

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

TEST(Headless, AnswerScriptsRead) {
  auto answers = parse_answers("# a script\nok\ncancel\nyes\nno\nbutton Turn on\nfolder /g/World of Warcraft\n"
                               "folder\nsave /tmp/x.zip\nfiles /a.txt\t/b c.txt.gz\nfiles\n\n");
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 10u);
  EXPECT_EQ(std::get<MessageAnswer>((*answers)[4]), MessageAnswer::button("Turn on"));
  EXPECT_EQ(std::get<PickedFolder>((*answers)[5]).folder, std::filesystem::path("/g/World of Warcraft"));
  EXPECT_FALSE(std::get<PickedFolder>((*answers)[6]).folder);
  EXPECT_EQ(std::get<PickedFiles>((*answers)[8]).files,
            (std::vector<std::filesystem::path>{"/a.txt", "/b c.txt.gz"}));
  EXPECT_TRUE(std::get<PickedFiles>((*answers)[9]).files.empty());

  for (const char* bad : {"maybe", "ok please", "button"}) EXPECT_FALSE(parse_answers(bad)) << bad;
}

TEST(Headless, IconsMustFitTheirSizeAndThereAreNoWindows) {
  Headless ui;
  EXPECT_TRUE(ui.make_icon(std::vector<std::uint8_t>(32 * 32 * 4), 32, 32));
  auto bad = ui.make_icon(std::vector<std::uint8_t>(100), 32, 32);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("32 x 32"), std::string::npos);
  EXPECT_FALSE(ui.make_icon({}, 0, 0));

  auto window = ui.open_web_window(WebWindowSpec{});
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().layer, WebWindowError::Layer::Window);
  EXPECT_FALSE(window.error().display().empty());

  EXPECT_TRUE(ui.set_app_menu({{"Morvish", {StandardItem::CloseWindow}}, {"Edit", {StandardItem::Copy, StandardItem::SelectAll}}}));
  ASSERT_TRUE(ui.app_menu());
  EXPECT_EQ(ui.app_menu()->at(1).title, "Edit");
}

}  // namespace
}  // namespace tray::platform
