// What every backend of Ui does alike, as the user sees it: one set of tests
// that each backend's test program instantiates with a driver of its own.
//
// A driver D gives:
//   D::Ui& ui();
//   std::optional<std::vector<Entry>> menu();  the status-bar item's menu as
//       the user sees it now (none without an item); on the loop's thread
//   void click(const std::string& text);  clicks the entry with that text as
//       the user does; returns at once, from any thread
//   void answer_next(DialogAnswer, meanwhile, ready);  answers the next
//       dialog once it shows: first runs meanwhile() (which may only post
//       and click), waits until ready() holds, then answers as a user would
// A message answered MessageAnswer::Kind::Cancel is closed without a button.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/loop.h"
#include "platform/ui.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tray::platform::contract {

using namespace std::chrono_literals;

// A menu entry as the user sees it.
struct Entry {
  // The fields are in the order the tests' expected menus fill them by aggregate initialisation:
  // kind, text, enabled, checked, children. So {K::Plain, "Change folder…"} means enabled and
  // unchecked, and identity stays 0, which looks_like never reads.
  ItemKind kind = ItemKind::Plain;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<Entry> children;
  std::uint64_t identity = 0;  // kept while the entry changes in place

  // What shows, identity aside.
  bool looks_like(const Entry& other) const {
    // Compares the four visible fields and the number of children before recursing. A submenu that
    // gained or lost a child fails here without any child being compared.
    if (kind != other.kind || text != other.text || enabled != other.enabled || checked != other.checked ||
        children.size() != other.children.size())
      return false;
    // Children are compared pairwise by position, so the same entries in another order don't look
    // alike.
    for (std::size_t i = 0; i < children.size(); ++i)
      if (!children[i].looks_like(other.children[i])) return false;
    return true;
  }
};

// An absent menu never matches, even when wanted is empty: shown = nullopt and wanted = {} gives
// false. A test that waits for a menu therefore also waits for the status item.
inline bool looks_like(const std::optional<std::vector<Entry>>& shown, const std::vector<Entry>& wanted) {
  if (!shown || shown->size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!(*shown)[i].looks_like(wanted[i])) return false;
  return true;
}

// Walks in pre-order, appending each entry's identity before its children's and never clearing
// out. For the first menu below this gives six values: folder, change, tidy, the separator, help,
// then save.
inline void identities(const std::vector<Entry>& entries, std::vector<std::uint64_t>& out) {
  for (const auto& e : entries) {
    out.push_back(e.identity);
    identities(e.children, out);
  }
}

// Builds the text shown when an expectation fails. A separator shows as "----" whatever its text,
// a check item gets " [x]" or " [ ]", a disabled entry gets " (off)", and each submenu level
// indents two more spaces. For example, a disabled child of Help prints as "Help" then "  Save the
// log file… (off)".
inline std::string describe(const std::optional<std::vector<Entry>>& entries) {
  if (!entries) return "no menu";
  std::string out;
  // Held in a std::function so that the lambda can call itself through walk; the lambda has no
  // name of its own to recurse by.
  std::function<void(const std::vector<Entry>&, const std::string&)> walk = [&](const auto& items, const auto& indent) {
    for (const auto& e : items) {
      out += indent + (e.kind == ItemKind::Separator ? "----" : e.text);
      if (e.kind == ItemKind::Check) out += e.checked ? " [x]" : " [ ]";
      if (!e.enabled) out += " (off)";
      out += "\n";
      walk(e.children, indent + "  ");
    }
  };
  walk(*entries, "");
  return out;
}

// Runs the backend's native events until the condition holds; false after
// the limit.
template <class F>
bool pump_until(Ui& ui, F condition, std::chrono::milliseconds limit = 10s) {
  // ui.wait(10ms) is what wait_until runs between checks of the condition, so the backend's events
  // keep being handled while the test polls.
  return testing_support::wait_until(condition, limit, [&] { ui.wait(10ms); });
}

// A one-pixel icon.
inline IconImage pixel(std::uint8_t red = 255) { return {{red, 0, 0, 255}, 1, 1}; }

// gtest builds a new fixture for each test, so each test gets a driver of its own and no menus or
// handlers carry over between tests.
template <class D>
class UiContract : public ::testing::Test {
 protected:
  D driver;
};

TYPED_TEST_SUITE_P(UiContract);

// The ItemSpec fields are kind, text, enabled, checked and id. The folder line and the separator
// have no id, and the folder line starts disabled.
TYPED_TEST_P(UiContract, MenusShowTheirItemsChangeThemInPlaceAndAreReplacedWhole) {
  auto& d = this->driver;
  auto& ui = d.ui();
  auto menu = ui.create_menu();
  auto folder = ui.create_item({ItemKind::Plain, "Logs folder: /games/_retail_/Logs", false, false, std::nullopt});
  auto change = ui.create_item({ItemKind::Plain, "Change folder\u2026", true, false, "change-folder"});
  auto tidy = ui.create_item({ItemKind::Check, "Tidy up old combat logs", true, false, "toggle-archive"});
  auto line = ui.create_item({ItemKind::Separator, "", true, false, std::nullopt});
  auto help = ui.create_item({ItemKind::Submenu, "Help", true, false, std::nullopt});
  auto save = ui.create_item({ItemKind::Plain, "Save log file for support\u2026", true, false, "save-logs"});
  // Entries show in the order they are appended. Save is appended to the Help submenu rather than
  // the menu, so it becomes Help's only child.
  for (auto item : {folder, change, tidy, line, help}) ASSERT_TRUE(ui.append(menu, item));
  ASSERT_TRUE(ui.append(help, save));
  auto status = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(status) << status.error();

  using K = ItemKind;
  std::vector<Entry> first = {{K::Plain, "Logs folder: /games/_retail_/Logs", false},
                              {K::Plain, "Change folder\u2026"},
                              {K::Check, "Tidy up old combat logs", true, false},
                              {K::Separator, ""},
                              {K::Submenu, "Help", true, false, {{K::Plain, "Save log file for support\u2026"}}}};
  // Polls rather than reading the menu once: the shown menu is compared again after each round of
  // native events.
  ASSERT_TRUE(pump_until(ui, [&] { return looks_like(d.menu(), first); })) << describe(d.menu());
  std::vector<std::uint64_t> before;
  // The six identities are kept so the edits below can be told apart from a rebuilt menu.
  identities(*d.menu(), before);

  // Every visible field is edited, including those of an entry inside the submenu, on items
  // already shown.
  ui.set_text(folder, "Logs folder: /home/me/Games/_retail_/Logs");
  ui.set_enabled(change, false);
  ui.set_checked(tidy, true);
  ui.set_text(help, "Help and support");
  ui.set_text(save, "Save the log file\u2026");
  ui.set_enabled(save, false);
  std::vector<Entry> changed = {
      {K::Plain, "Logs folder: /home/me/Games/_retail_/Logs", false},
      {K::Plain, "Change folder\u2026", false},
      {K::Check, "Tidy up old combat logs", true, true},
      {K::Separator, ""},
      {K::Submenu, "Help and support", true, false, {{K::Plain, "Save the log file\u2026", false}}}};
  ASSERT_TRUE(pump_until(ui, [&] { return looks_like(d.menu(), changed); })) << describe(d.menu());
  std::vector<std::uint64_t> after;
  identities(*d.menu(), after);
  // Equal identity lists, in the same pre-order, mean every entry was updated where it stood.
  EXPECT_EQ(after, before) << "changed in place, not replaced";

  auto replacement = ui.create_menu();
  ASSERT_TRUE(ui.append(replacement, ui.create_item({K::Plain, "Quit Morvish", true, false, "quit"})));
  status->set_menu(replacement);
  std::vector<Entry> quit_only = {{K::Plain, "Quit Morvish"}};
  ASSERT_TRUE(pump_until(ui, [&] { return looks_like(d.menu(), quit_only); })) << describe(d.menu());
  // The new menu's first entry must carry none of the six earlier identities. This shows that
  // set_menu replaced the menu rather than editing the old one.
  EXPECT_EQ(std::count(before.begin(), before.end(), d.menu()->at(0).identity), 0) << "a new menu";

  // The replaced menu's items are gone: changing them shows nothing.
  ui.set_text(folder, "stale");
  ui.set_checked(tidy, false);
  // Gives the backend time to show the stale edits, if it were going to, before checking that they
  // didn't reach the menu.
  ui.wait(50ms);
  EXPECT_TRUE(looks_like(d.menu(), quit_only)) << describe(d.menu());
}

TYPED_TEST_P(UiContract, ClicksReportTheIdOfEnabledItemsAndACheckItemMarksItselfButNotWhenSet) {
  auto& d = this->driver;
  auto& ui = d.ui();
  std::vector<std::string> clicks;
  ui.set_menu_click_handler([&](const std::string& id) { clicks.push_back(id); });
  auto menu = ui.create_menu();
  auto check = ui.create_item({ItemKind::Check, "Start Morvish at login", true, false, "start-at-login"});
  // There are three plain entries: disabled without an id, disabled with an id, and enabled with
  // an id. Only the last may report a click.
  for (const ItemSpec& spec : {ItemSpec{ItemKind::Plain, "Not signed in", false, false, std::nullopt},
                               ItemSpec{ItemKind::Plain, "Sign out", false, false, "sign-out"},
                               ItemSpec{ItemKind::Plain, "Sign in\u2026", true, false, "sign-in"}})
    ASSERT_TRUE(ui.append(menu, ui.create_item(spec)));
  // Appended last, so it is entry 3, the index that marked() reads.
  ASSERT_TRUE(ui.append(menu, check));
  auto status = ui.create_status_item({menu, pixel(), true, "Morvish"});
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(pump_until(ui, [&] { return d.menu() && d.menu()->size() == 4; })) << describe(d.menu());

  // Disabled entries report nothing; clicks come in the order made.
  d.click("Not signed in");
  d.click("Sign out");
  d.click("Sign in\u2026");
  // Waiting only until the first click arrives is enough. Since clicks keep their order, a report
  // from either disabled entry would sit before "sign-in" and fail the next check.
  ASSERT_TRUE(pump_until(ui, [&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"sign-in"});

  d.click("Start Morvish at login");
  ASSERT_TRUE(pump_until(ui, [&] { return clicks.size() == 2; }));
  EXPECT_EQ(clicks.back(), "start-at-login");
  // Reads the check mark of entry 3 from the menu as shown, not from the item's own state.
  auto marked = [&](bool on) {
    auto shown = d.menu();
    return shown && shown->size() == 4 && shown->at(3).checked == on;
  };
  EXPECT_TRUE(pump_until(ui, [&] { return marked(true); })) << "the item marks itself: " << describe(d.menu());

  // The application puts the mark back as its model says: no click.
  ui.set_checked(check, false);
  EXPECT_TRUE(pump_until(ui, [&] { return marked(false); })) << describe(d.menu());
  ui.set_checked(check, true);
  EXPECT_TRUE(pump_until(ui, [&] { return marked(true); })) << describe(d.menu());
  // Gives a stray click report time to arrive. The count must stay at 2, the two clicks made, so
  // set_checked reported nothing.
  ui.wait(50ms);
  EXPECT_EQ(clicks.size(), 2u);
}

TYPED_TEST_P(UiContract, DialogsGiveTheAnswerChosen) {
  auto& d = this->driver;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  auto folder = dir / "World of Warcraft";
  // The folder gets a _retail_ child, and the two log files give the file picker something to
  // return.
  std::filesystem::create_directories(folder / "_retail_");
  testing_support::write_file(dir / "WoWCombatLog-a.txt", "a");
  testing_support::write_file(dir / "WoWCombatLog-b.txt", "b");
  const MessageDialog offer{
      MessageLevel::Info, "Tidy up old combat logs?", "Old logs go into an archive.", {"Turn on", "Cancel"}};
  const MessageDialog note{MessageLevel::Warning, "Morvish", "That folder can't be used: it is gone", {}};
  const FolderDialog choose{"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path(), {}};
  const SaveDialog save{
      "Save Morvish's log file for support", "Morvish-logs.zip", {{"Zip archive", {"zip"}}}, dir.path(), {}};
  const OpenFilesDialog logs{"Choose combat logs to upload", {{"Combat logs", {"txt"}}}, dir.path(), {}};

  struct Case {
    const char* name;
    DialogAnswer answer;
    std::function<std::string()> ask;  // the dialog's result, as text
    std::string result;
  };
  // Returns a lambda that holds the dialog by reference; offer and note are declared earlier in
  // this scope and outlive every case. Any kind other than Button, Ok or Cancel maps to "yes or
  // no".
  auto message = [&](const MessageDialog& dialog) {
    return [&ui, &dialog] {
      auto a = ui.show_message(dialog);
      switch (a.kind) {
        case MessageAnswer::Kind::Button: return "button " + a.label;
        case MessageAnswer::Kind::Ok: return std::string("ok");
        case MessageAnswer::Kind::Cancel: return std::string("cancel");
        default: return std::string("yes or no");
      }
    };
  };
  // An empty optional shows as "none", the result the cases expect when the picker is dismissed.
  auto path = [](const std::optional<std::filesystem::path>& p) { return p ? p->string() : std::string("none"); };
  const std::vector<Case> cases = {
      {"the main button", MessageAnswer::button("Turn on"), message(offer), "button Turn on"},
      {"the other button", MessageAnswer::button("Cancel"), message(offer), "button Cancel"},
      {"a message closed", MessageAnswer{MessageAnswer::Kind::Cancel}, message(offer), "cancel"},
      {"a note's OK", MessageAnswer{MessageAnswer::Kind::Ok}, message(note), "ok"},
      {"a folder", PickedFolder{folder}, [&] { return path(ui.pick_folder(choose)); }, folder.string()},
      {"no folder", PickedFolder{}, [&] { return path(ui.pick_folder(choose)); }, "none"},
      {"a file to save", PickedSaveFile{dir / "support.zip"}, [&] { return path(ui.pick_save_file(save)); },
       (dir / "support.zip").string()},
      {"no file to save", PickedSaveFile{}, [&] { return path(ui.pick_save_file(save)); }, "none"},
      {"two files", PickedFiles{{dir / "WoWCombatLog-a.txt", dir / "WoWCombatLog-b.txt"}},
       [&] {
         std::string out;
         // Each name is followed by ';', so the result also checks the order: a before b.
         for (const auto& f : ui.pick_files(logs)) out += f.filename().string() + ";";
         return out;
       },
       "WoWCombatLog-a.txt;WoWCombatLog-b.txt;"},
      {"no files", PickedFiles{}, [&] { return std::to_string(ui.pick_files(logs).size()); }, "0"},
  };
  // Each case queues its answer, with no meanwhile or ready step, before ask() opens the dialog
  // that the answer goes to.
  for (const auto& c : cases) {
    d.answer_next(c.answer, {}, {});
    EXPECT_EQ(c.ask(), c.result) << c.name;
  }
}

TYPED_TEST_P(UiContract, NoLoopEventIsHandledWhileADialogIsOpenButClicksAre) {
  auto& d = this->driver;
  auto& ui = d.ui();
  EventLoop<std::string> loop(ui);
  ui.attach(loop.link());
  auto proxy = loop.proxy();

  // depth counts how far the handler is nested. deepest staying at 1 shows no loop event was
  // delivered inside the handler while show_message waited.
  int depth = 0, deepest = 0;
  std::vector<std::string> order;
  std::atomic<bool> clicked{false};
  ui.set_menu_click_handler([&](const std::string& id) {
    // On the loop's thread, within the dialog's own wait.
    order.push_back("click " + id + (depth == 1 ? " in the dialog" : ""));
    proxy.post("from the click");
    clicked = true;
  });
  // Kept outside the handler so that the status item outlives the Init call that makes it and
  // stays while the loop runs.
  std::optional<StatusItem> item;
  loop.run([&](Event<std::string>&& event, ControlFlow& flow) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (std::holds_alternative<Init>(event)) {
      auto menu = ui.create_menu();
      ASSERT_TRUE(ui.append(menu, ui.create_item({ItemKind::Check, "Tidy up", true, false, "toggle"})));
      auto made = ui.create_status_item({menu, pixel(), true, "Morvish"});
      ASSERT_TRUE(made);
      item = std::move(*made);
      ASSERT_TRUE(pump_until(ui, [&] { return d.menu().has_value(); }));
      // meanwhile posts an event and then clicks. ready holds only once the click handler has run,
      // so the dialog is answered only after the click was handled inside it.
      d.answer_next(
          MessageAnswer::button("Turn on"),
          [&] {
            proxy.post("posted during the dialog");
            d.click("Tidy up");
          },
          [&] { return clicked.load(); });
      auto answer = ui.show_message({MessageLevel::Info, "Tidy up old combat logs?", "text", {"Turn on", "Cancel"}});
      order.push_back("answered " + answer.label);
    } else if (auto* s = std::get_if<std::string>(&event)) {
      order.push_back(*s);
      // Exiting on the click's post, which is made after "posted during the dialog", means both
      // posts were delivered, in that order, after the dialog closed.
      if (*s == "from the click") flow.exit(0);
    }
    --depth;
  });

  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"click toggle in the dialog", "answered Turn on",
                                             "posted during the dialog", "from the click"}));
}

struct Numbered {
  int thread = 0;
  int seq = 0;
};

TYPED_TEST_P(UiContract, PostsFromManyThreadsWakeTheLoopAndArriveOnceInOrderPerThread) {
  auto& ui = this->driver.ui();
  EventLoop<Numbered> loop(ui);
  // 8 threads times 500 posts makes 4000 events; the loop exits on exactly that count.
  constexpr int threads = 8, each = 500;
  std::vector<std::vector<int>> seen(threads);
  int total = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([proxy = loop.proxy(), t] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(proxy.post({t, i}));
    });

  // run returns the code given to flow.exit, here 7.
  int code = loop.run([&](Event<Numbered>&& event, ControlFlow& flow) {
    if (auto* n = std::get_if<Numbered>(&event)) {
      seen[n->thread].push_back(n->seq);
      if (++total == threads * each) flow.exit(7);
    }
  });
  // Joined only after run returns. A thread may still be returning from its last post when the
  // loop sees event 4000.
  for (auto& p : posters) p.join();

  EXPECT_EQ(code, 7);
  for (int t = 0; t < threads; ++t) {
    // Exactly 500 events per thread, holding 0 to 499 in order, rules out loss, duplication and
    // reordering within a thread.
    ASSERT_EQ(seen[t].size(), std::size_t(each)) << "thread " << t;
    for (int i = 0; i < each; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TYPED_TEST_P(UiContract, AFakeDeadlineWakesTheLoopWithoutRealWaiting) {
  auto& ui = this->driver.ui();
  testing_support::FakeClock clock;
  EventLoop<int> loop(ui, clock);
  auto proxy = loop.proxy();
  std::atomic<bool> waiting{false};
  int timers = 0;

  auto started = std::chrono::steady_clock::now();
  // Waits up to 10 real seconds for the deadline to be set. It then moves the fake clock 29s and
  // wakes the loop, which must not fire the Timer. Another 1s reaches the deadline and the next
  // wake must fire it.
  std::thread mover([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    clock.advance(29s);
    proxy.wake();
    clock.advance(1s);
    proxy.wake();
  });
  loop.run([&](Event<int>&& event, ControlFlow& flow) {
    if (std::holds_alternative<Init>(event)) {
      // The deadline is on the fake clock, 30s ahead. waiting is set only afterwards, so the mover
      // can't advance the clock before the deadline exists.
      flow.wait_until(clock.monotonic() + 30s);
      waiting = true;
    } else if (std::holds_alternative<Timer>(event)) {
      ++timers;
      flow.exit(0);
    }
  });
  mover.join();
  EXPECT_EQ(timers, 1);
  // Under 5 real seconds, which is far below the 30s deadline, so the loop did not wait in real
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TYPED_TEST_P(UiContract, ARealDeadlineFiresOnTimeAndOnce) {
  auto& ui = this->driver.ui();
  EventLoop<int> loop(ui);
  auto proxy = loop.proxy();
  int timers = 0;
  std::chrono::steady_clock::duration waited{};
  auto started = std::chrono::steady_clock::now();

  loop.run([&](Event<int>&& event, ControlFlow& flow) {
    if (std::holds_alternative<Init>(event)) {
      // A real deadline 5ms after Init.
      flow.wait_until(std::chrono::steady_clock::now() + 5ms);
    } else if (std::holds_alternative<Timer>(event)) {
      waited = std::chrono::steady_clock::now() - started;
      // The deadline stays in the past: it must not fire again.
      if (++timers == 1) proxy.post(1);
    } else if (std::holds_alternative<int>(event)) {
      // The posted int arrives after the first Timer. A second Timer before it would make timers 2
      // and fail the check below.
      flow.exit(0);
    }
  });
  EXPECT_EQ(timers, 1);
  // The Timer must not come early and must come well within 2s.
  EXPECT_GE(waited, 5ms);
  EXPECT_LT(waited, 2s);
}

// Names the seven tests above. A TYPED_TEST_P runs in a backend's instantiation only when it is
// listed here.
REGISTER_TYPED_TEST_SUITE_P(UiContract, MenusShowTheirItemsChangeThemInPlaceAndAreReplacedWhole,
                            ClicksReportTheIdOfEnabledItemsAndACheckItemMarksItselfButNotWhenSet,
                            DialogsGiveTheAnswerChosen, NoLoopEventIsHandledWhileADialogIsOpenButClicksAre,
                            PostsFromManyThreadsWakeTheLoopAndArriveOnceInOrderPerThread,
                            AFakeDeadlineWakesTheLoopWithoutRealWaiting, ARealDeadlineFiresOnTimeAndOnce);

}  // namespace tray::platform::contract
