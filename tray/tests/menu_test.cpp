/*
 * Checks how build turns a service snapshot and a context into a menu model, its tooltip and icon
 * number, by describing the result as text and comparing it with full expected listings for many
 * states. base_snapshot and base_context give a signed-in, waiting state with the settings window
 * working. Each case changes a few fields through a lambda on fresh copies, so no case leaks into
 * another. Further tests cover the wording helpers the listings rely on: cutting lines and paths
 * to a character count, byte sizes, and the problem, ready-update and log lines. The text ids of
 * menu identifiers are checked last, together with same_shape, which decides whether a shown menu
 * can be changed in place.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "menu/contents.h"
#include "menu/model.h"
#include "menu_text.h"
#include "text.h"

namespace tray::menu {
namespace {

namespace svc = agent::service;
namespace sc = agent::setup_check;
using agent::addon::Status;
using agent::text::char_count;

using menu::describe;

// The menu, its tooltip and its icon as text.
std::string describe_model(const MenuModel& model) {
  std::string out;
  describe(model.items, "", out);
  // Adding the tooltip and icon number after the items lets one string comparison check all three
  // parts of a model.
  out += fmt::format("tooltip {}\nicon    {}\n", model.tooltip, model.icon);
  return out;
}

// A 56-character path; the listings that show it expect its front cut to "/…/".
const std::string kLogs = "/Users/aria/Applications/World of Warcraft/_retail_/Logs";

// Signed in and checked, uploading on and waiting, the Logs folder found by
// the search, the Settings window working, updates idle.
svc::Snapshot base_snapshot() {
  svc::Snapshot s;
  s.account = svc::Account::SignedIn{"Aria", true};
  s.upload = svc::Upload::Waiting{};
  // A folder found by the search offers no "Find it automatically" in the listings, while one with
  // no source does.
  s.folder = svc::Folder::Logs{kLogs, agent::wow_folder::Source::usual()};
  // The live-session address makes "Open my live session" an enabled action; without it the action
  // is greyed.
  s.dashboard_url = "https://morvish.example/live/abc";
  return s;
}

Context base_context() {
  Context c;
  c.version = "0.10.0";
  // Idle with no finished update, update_items adds nothing, as UpdateItems shows.
  c.update.state = update::State::Idle{};
  c.update.automatic = true;
  return c;
}

sc::Character aria() { return {"Kestrel", "Aria"}; }

// Advanced Combat Logging off and the Morvish addon missing: two findings
// with short lines, the first about Advanced Combat Logging.
sc::Report report_needing_action() {
  sc::Report r;
  r.version = "12.0.1.65000";
  r.characters = std::vector<sc::Character>{aria()};
  // The own addon missing is one finding and Advanced Combat Logging off the other; the other two
  // addons being absent gives no short line, as fine_report shows.
  r.own = {"Morvish", sc::AddonCheck::NotInstalled{}, {}};
  r.others = {{"Loggerhead", sc::AddonCheck::NotInstalled{}, {}},
              {"AutoCombatLogger", sc::AddonCheck::NotInstalled{}, {}}};
  r.advanced = sc::Advanced::Off;
  return r;
}

// Everything well: no finding carries a short line.
sc::Report fine_report() {
  auto r = report_needing_action();
  // The own addon present and enabled for the one character, with Advanced Combat Logging on,
  // leaves no short line at all.
  r.own = {"Morvish", sc::Toc{{120001}, "1.2.1", false}, {{aria(), sc::Enabled{sc::Enabled::On{}}}}};
  r.advanced = sc::Advanced::On;
  return r;
}

// name labels a failing case; change edits the fresh snapshot and context; expected is the whole
// described model.
struct Case {
  const char* name;
  std::function<void(svc::Snapshot&, Context&)> change;
  std::string expected;
};

TEST(Menu, EveryStateAsText) {
  const std::string long_file = "WoWCombatLog-031225_201500-a-very-long-name-for-a-raid-night-of-many-pulls.txt";
  const Case cases[] = {
      {"checking the sign-in", [](auto& s, auto&) { s.account = svc::Account::Checking{}; },
       R"(text    Checking your sign-in…
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: checking your sign-in
icon    0
)"},
      {"a sign-in waiting for approval: four items, nothing else",
       [](auto& s, auto& c) {
         // A pending sign-in hides everything else: the paused upload, the unavailable window and
         // a finished update would otherwise add items, yet only the code line, two actions and
         // Quit remain.
         s.account = svc::Account::Pending{"WXYZ-1234", "https://morvish.example/device?code=WXYZ-1234"};
         s.upload = svc::Upload::Off{};
         c.window_unavailable = true;
         c.update.updated_to = "0.9.0";
       },
       R"(text    Approve in your browser. Code: WXYZ-1234
action  Open the approval page again (open-approval)
action  Cancel sign-in (cancel-sign-in)
action  Quit Morvish (quit)
tooltip Morvish: approve the sign-in in your browser
icon    0
)"},
      {"signed out without a reason; the offline problem gets no line",
       [](auto& s, auto&) {
         s.account = svc::Account::SignedOut{};
         s.upload = svc::Upload::Off{};
         // Signed out, an offline problem adds no line; icon 3, as in every signed-out listing
         // here.
         s.problem = svc::Problem::offline("connection refused");
       },
       R"(text    Not signed in
action  Sign in… (sign-in)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: not signed in
icon    3
)"},
      {"signed out on the site, and the site not told of a sign-out",
       [](auto& s, auto&) {
         s.account = svc::Account::SignedOut{svc::SignedOutWhy::ended()};
         s.upload = svc::Upload::Off{};
         // With a reason, the first line and the tooltip both show the reason's wording, and the
         // site-not-told problem adds its own line under the sign-in action.
         s.problem = svc::Problem::site_not_told("timed out");
       },
       R"(text    Signed out on the site. Sign in again
action  Sign in… (sign-in)
text    Signed out here, but the site wasn't told. End it on the site
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Signed out on the site. Sign in again
icon    3
)"},
      {"a failed sign-in's long text is cut in the menu and the tooltip",
       [](auto& s, auto&) {
         // The reason is far longer than a line: the menu line ends in "…" at the line limit,
         // while the tooltip keeps more before its own cut.
         s.account = svc::Account::SignedOut{svc::SignedOutWhy::failed(
             "the server answered 503 Service Unavailable while the device sign-in was starting; "
             "try again in a few minutes, or look at the status page for news")};
         s.upload = svc::Upload::Off{};
         s.problem = svc::Problem::other("can't save settings.json: No space left on device");
       },
       R"(text    Couldn't sign in: the server answered 503 Service Unavailable w…
action  Sign in… (sign-in)
text    Problem: can't save settings.json: No space left on device
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Couldn't sign in: the server answered 503 Service Unavailable while the device sign-in was starting; try again…
icon    3
)"},
      {"paused: whatever the folder and problem, icon 2",
       [](auto& s, auto&) {
         // While paused, icon 2 wins over the missing folder and the problem; the folder's absence
         // gets no line, and the problem line follows "Paused".
         s.upload = svc::Upload::Off{};
         s.folder = svc::Folder::NotFound{{"/Applications/World of Warcraft"}};
         s.problem = svc::Problem::other("the archive folder can't be made");
       },
       R"(text    Signed in as Aria
text    Paused
text    Problem: the archive folder can't be made
[ ]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Paused
icon    2
)"},
      {"the game not found; no live session address yet",
       [](auto& s, auto&) {
         // A missing folder replaces the waiting line and sets icon 3; without a live-session
         // address its action stays but is greyed.
         s.folder = svc::Folder::NotFound{};
         s.dashboard_url.reset();
       },
       R"(text    Signed in as Aria
text    World of Warcraft not found. Choose its folder
[x]     Upload my combat log (toggle-upload)
greyed  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: World of Warcraft not found. Choose its folder
icon    3
)"},
      {"no combat log yet, the addon missing and offered: the addon tip",
       [](auto& s, auto&) {
         // With no combat log yet, the status line asks for Advanced Combat Logging and the
         // tooltip repeats it; the addon not installed adds the addon tip.
         s.folder = svc::Folder::NoLogsYet{kLogs, agent::wow_folder::Source::usual()};
         s.addon = Status{Status::NotInstalled{}};
       },
       R"(text    Signed in as Aria
text    Turn on Advanced Combat Logging, then type /combatlog
text    Tip: the Morvish addon turns logging on
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Turn on Advanced Combat Logging, then type /combatlog
icon    3
)"},
      {"no combat log yet but bytes going up: sending, icon 1",
       [](auto& s, auto& c) {
         // Live progress turns the status line into "Sending" with icon 1 even with no combat log
         // found yet; 1536 bytes reads as 1.5 KB.
         s.folder = svc::Folder::NoLogsYet{kLogs, agent::wow_folder::Source::usual()};
         s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 1536};
         s.addon = Status{Status::NotInstalled{}};
         c.live_progress = true;
       },
       R"(text    Signed in as Aria
text    Sending WoWCombatLog-031225_201500.txt (1.5 KB)
text    Tip: turn on "Check the game's set-up" in Settings…
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Sending WoWCombatLog-031225_201500.txt (1.5 KB)
icon    1
)"},
      {"no combat log yet, bytes going up, and a problem: icon 3",
       [](auto& s, auto& c) {
         s.folder = svc::Folder::NoLogsYet{kLogs, agent::wow_folder::Source::usual()};
         // 2'097'152 bytes is 2 × 1'048'576, shown as 2.0 MB; the problem takes icon 3 over the
         // sending icon and adds its own line.
         s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 2'097'152};
         s.problem = svc::Problem::other("the addon can't be updated: disk full");
         c.live_progress = true;
       },
       R"(text    Signed in as Aria
text    Sending WoWCombatLog-031225_201500.txt (2.0 MB)
text    Problem: the addon can't be updated: disk full
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Sending WoWCombatLog-031225_201500.txt (2.0 MB)
icon    3
)"},
      {"upload trouble",
       [](auto& s, auto& c) {
         // Upload trouble shows the same retrying line as an offline problem, with icon 3; the
         // trouble's own text is not shown.
         s.upload = svc::Upload::Trouble{"the processor answered 502"};
         c.live_progress = true;
       },
       R"(text    Signed in as Aria
text    Can't reach Morvish. Retrying
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Can't reach Morvish. Retrying
icon    3
)"},
      {"offline shows only in the status line",
       [](auto& s, auto&) {
         // An offline problem replaces even a live upload's status line and adds no separate
         // problem line.
         s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 10};
         s.problem = svc::Problem::offline("couldn't connect");
       },
       R"(text    Signed in as Aria
text    Can't reach Morvish. Retrying
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Can't reach Morvish. Retrying
icon    3
)"},
      {"up to date once no progress came for a while",
       [](auto& s, auto&) {
         // Without live progress, 1'073'741'824 bytes (2^30) reads "Up to date … (1.00 GB)" with
         // icon 0.
         s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 1'073'741'824};
       },
       R"(text    Signed in as Aria
text    Up to date: WoWCombatLog-031225_201500.txt (1.00 GB)
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Up to date: WoWCombatLog-031225_201500.txt (1.00 GB)
icon    0
)"},
      {"a long log name is cut to 64 characters",
       [&](auto& s, auto& c) {
         // The sending line is cut with "…" at the line limit, and the tooltip shows the same cut
         // line after its prefix.
         s.upload = svc::Upload::Active{long_file, 5};
         c.live_progress = true;
       },
       R"(text    Signed in as Aria
text    Sending WoWCombatLog-031225_201500-a-very-long-name-for-a-raid-…
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Sending WoWCombatLog-031225_201500-a-very-long-name-for-a-raid-…
icon    1
)"},
      {"the addon declined and the check off: the tip to turn the check on",
       [](auto& s, auto&) {
         s.addon = Status{Status::NotInstalled{}};
         // A declined addon offer turns the tip toward the set-up check in Settings instead of the
         // addon.
         s.addon_offer = svc::AddonOffer::Declined;
       },
       R"(text    Signed in as Aria
text    Waiting for a combat log
text    Tip: turn on "Check the game's set-up" in Settings…
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Waiting for a combat log
icon    0
)"},
      {"the check on: a finding about Advanced Combat Logging is passed over, the next one hides the tip",
       [](auto& s, auto&) {
         // With no combat log yet, the status line already asks for Advanced Combat Logging, so
         // that finding is passed over and the next finding's short line takes the tip's place.
         s.folder = svc::Folder::NoLogsYet{kLogs, agent::wow_folder::Source::usual()};
         s.addon = Status{Status::NotInstalled{}};
         s.setup_check = true;
         s.setup = report_needing_action();
       },
       R"(text    Signed in as Aria
text    Turn on Advanced Combat Logging, then type /combatlog
text    Set-up: install the Morvish addon
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Turn on Advanced Combat Logging, then type /combatlog
icon    3
)"},
      {"the check on while waiting: the first short line, Advanced Combat Logging included",
       [](auto& s, auto&) {
         // While waiting, nothing repeats the first finding, so its short line about Advanced
         // Combat Logging shows.
         s.addon = Status{Status::NotInstalled{}};
         s.setup_check = true;
         s.setup = report_needing_action();
       },
       R"(text    Signed in as Aria
text    Waiting for a combat log
text    Set-up: turn on Advanced Combat Logging
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Waiting for a combat log
icon    0
)"},
      {"the check on with nothing to say: the addon tip stays",
       [](auto& s, auto&) {
         s.addon = Status{Status::NotInstalled{}};
         s.setup_check = true;
         // A report with no short line leaves the addon tip in place.
         s.setup = fine_report();
       },
       R"(text    Signed in as Aria
text    Waiting for a combat log
text    Tip: the Morvish addon turns logging on
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Waiting for a combat log
icon    0
)"},
      {"window unavailable: a picked folder, every setting, a ready update waiting for a key",
       [](auto& s, auto& c) {
         // With the window unavailable, the settings move into the menu after a separator. Here
         // the start-at-login problem gets its own line, "Check for updates" is greyed while an
         // update is ready, 1023 bytes stays in bytes, and "Sign out" appears above Quit.
         s.folder = svc::Folder::Logs{kLogs, std::nullopt};
         s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 1023};
         s.addon = Status{Status::NeedsUpdate{"1.1.0"}};
         s.setup_check = true;
         s.archiving = true;
         c.window_unavailable = true;
         c.live_progress = true;
         c.start_at_login = start_at_login::LoginStatus{true, "the launch agent can't be written", false};
         c.update.updated_to = "0.9.2";
         c.update.state = update::State::Ready{"0.11.0", false, false, update::Wait::KeyRun};
       },
       R"(text    Signed in as Aria
text    Sending WoWCombatLog-031225_201500.txt (1023 B)
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
text    Logs folder: /…/Applications/World of Warcraft/_retail_/Logs
action  Change folder… (change-folder)
action  Find it automatically (find-automatically)
[x]     Tidy up old combat logs (toggle-archive)
action  Update the Morvish logging addon… (install-addon)
[x]     Check the game's set-up (toggle-setup-check)
[x]     Start Morvish at login (start-at-login)
text    Problem: the launch agent can't be written
[x]     Install updates automatically (toggle-auto-update)
greyed  Check for updates (check-for-updates)
text    The Settings window can't open (see the log file)
----
text    Updated to Morvish 0.9.2
text    Morvish 0.11.0 is ready: it installs after this key
action  Install Morvish 0.11.0 now (install-update)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Sign out (sign-out)
action  Quit Morvish (quit)
tooltip Morvish: Sending WoWCombatLog-031225_201500.txt (1023 B)
icon    1
)"},
      {"window unavailable, signed out, no game: look again, no addon, no update switches",
       [](auto& s, auto& c) {
         // Signed out with no game folder: "Look again" replaces "Find it automatically", and no
         // addon or set-up items show. This login status becomes a line about moving the app, and
         // the disk-image state leaves out both update switches.
         s.account = svc::Account::SignedOut{};
         s.upload = svc::Upload::Off{};
         s.folder = svc::Folder::NotFound{};
         c.window_unavailable = true;
         c.start_at_login = start_at_login::LoginStatus{false, std::nullopt, true};
         c.update.state = update::State::Unavailable{update::Unavailable::DiskImage};
         c.update.automatic = false;
       },
       R"(text    Not signed in
action  Sign in… (sign-in)
----
text    Logs folder: not found
action  Change folder… (change-folder)
action  Look again (look-again)
text    Move Morvish to Applications to start it at login
text    The Settings window can't open (see the log file)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: not signed in
icon    3
)"},
      {"window unavailable, a folder found by the search, the addon current, a check running",
       [](auto& s, auto& c) {
         // The backslash path is cut in the middle, the current addon shows greyed, and a running
         // check greys "Check for updates". Checking the sign-in shows no upload items and no
         // "Sign out".
         s.account = svc::Account::Checking{};
         s.folder = svc::Folder::NoLogsYet{"C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Logs",
                                           agent::wow_folder::Source::usual()};
         s.addon = Status{Status::Current{}};
         c.window_unavailable = true;
         c.update.state = update::State::Checking{};
       },
       R"(text    Checking your sign-in…
----
text    Logs folder: C:\…\World of Warcraft\_retail_\Logs
action  Change folder… (change-folder)
[ ]     Tidy up old combat logs (toggle-archive)
greyed  Morvish addon installed (install-addon)
[ ]     Check the game's set-up (toggle-setup-check)
[x]     Install updates automatically (toggle-auto-update)
greyed  Check for updates (check-for-updates)
text    The Settings window can't open (see the log file)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: checking your sign-in
icon    0
)"},
      {"window unavailable, another addon named Morvish, an update installing, a failed check",
       [](auto& s, auto& c) {
         // Another addon of the same name gets a text line instead of the addon action; with the
         // settings in the menu the tip says "below" rather than "in Settings…". An installing
         // update shows only its own line.
         s.addon = Status{Status::Foreign{}};
         c.window_unavailable = true;
         c.start_at_login = start_at_login::LoginStatus{false, std::nullopt, false};
         c.update.state = update::State::Installing{"0.11.0"};
       },
       R"(text    Signed in as Aria
text    Waiting for a combat log
text    Tip: turn on "Check the game's set-up" below
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
text    Logs folder: /…/Applications/World of Warcraft/_retail_/Logs
action  Change folder… (change-folder)
[ ]     Tidy up old combat logs (toggle-archive)
text    Another addon named Morvish is in AddOns
[ ]     Check the game's set-up (toggle-setup-check)
[ ]     Start Morvish at login (start-at-login)
[x]     Install updates automatically (toggle-auto-update)
greyed  Check for updates (check-for-updates)
text    The Settings window can't open (see the log file)
----
text    Installing Morvish 0.11.0…
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Sign out (sign-out)
action  Quit Morvish (quit)
tooltip Morvish: Waiting for a combat log
icon    0
)"},
      {"window unavailable with a failed check: checking again is offered",
       [](auto& s, auto& c) {
         // After a failed update check, "Check for updates" is an enabled action again; the denied
         // reason fills the first line and the tooltip.
         s.account = svc::Account::SignedOut{svc::SignedOutWhy::denied()};
         s.upload = svc::Upload::Off{};
         s.folder = svc::Folder::NotFound{};
         c.window_unavailable = true;
         c.update.state = update::State::Failed{"couldn't fetch the manifest"};
       },
       R"(text    Sign-in denied
action  Sign in… (sign-in)
----
text    Logs folder: not found
action  Change folder… (change-folder)
action  Look again (look-again)
[x]     Install updates automatically (toggle-auto-update)
action  Check for updates (check-for-updates)
text    The Settings window can't open (see the log file)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Sign-in denied
icon    3
)"},
      {"a ready update that failed before, with the window working",
       [](auto&, auto& c) {
         // An update that failed before is offered even with the window working, and the
         // failed-before wording wins over the wait reason.
         c.update.state = update::State::Ready{"0.11.0", true, true, update::Wait::Boss};
       },
       R"(text    Signed in as Aria
text    Waiting for a combat log
[x]     Upload my combat log (toggle-upload)
action  Open my live session (open-live-session)
----
action  Upload logs… (upload-logs)
action  Settings… (settings)
----
text    Morvish 0.11.0 didn't install last time: install it now?
action  Install Morvish 0.11.0 now (install-update)
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Waiting for a combat log
icon    0
)"},
  };
  for (const auto& c : cases) {
    auto snapshot = base_snapshot();
    auto context = base_context();
    c.change(snapshot, context);
    EXPECT_EQ(describe_model(build(snapshot, context)), c.expected) << c.name;
  }
}

TEST(Menu, LongLinesAreCutToTheirLengths) {
  auto s = base_snapshot();
  auto c = base_context();
  // Two hundred ASCII characters and a two-byte "é": the status line must hold exactly line_limit
  // characters, counted as characters, not bytes, and end in U+2026.
  s.upload = svc::Upload::Active{std::string(200, 'x') + "é.txt", 5};
  c.live_progress = true;
  auto model = build(s, c);
  // items[1] is the status line while signed in; once signed out below, items[0] holds the reason.
  const auto& status = std::get<Item::Text>(model.items[1].kind()).label;
  EXPECT_EQ(char_count(status), line_limit);
  EXPECT_TRUE(status.ends_with("\u2026"));
  EXPECT_LE(char_count(model.tooltip), tooltip_limit);

  s.account = svc::Account::SignedOut{svc::SignedOutWhy::failed(std::string(300, 'y'))};
  model = build(s, c);
  EXPECT_EQ(char_count(std::get<Item::Text>(model.items[0].kind()).label), line_limit);
  // The 300-character reason fills the tooltip to exactly its limit; the sending tooltip above
  // only had to fit within it.
  EXPECT_EQ(char_count(model.tooltip), tooltip_limit);
}

TEST(Menu, ProgressInTheLast30SecondsAndAfter) {
  auto s = base_snapshot();
  s.upload = svc::Upload::Active{"WoWCombatLog.txt", 2048};
  auto c = base_context();
  c.live_progress = true;
  // The live_progress flag alone switches "Sending" with icon 1 to "Up to date" with icon 0, and
  // same_shape stays true, so a render can change these in place.
  auto sending = build(s, c);
  EXPECT_EQ(std::get<Item::Text>(sending.items[1].kind()).label, "Sending WoWCombatLog.txt (2.0 KB)");
  EXPECT_EQ(sending.icon, 1);
  c.live_progress = false;
  auto still = build(s, c);
  EXPECT_EQ(std::get<Item::Text>(still.items[1].kind()).label, "Up to date: WoWCombatLog.txt (2.0 KB)");
  EXPECT_EQ(still.icon, 0);
  EXPECT_TRUE(same_shape(sending.items, still.items));
}

TEST(Menu, WithTheWindowWorkingNoSettingsShowInTheMenu) {
  auto s = base_snapshot();
  s.addon = Status{Status::NotInstalled{}};
  s.setup_check = true;
  auto c = base_context();
  // Settings that would show with the window unavailable, and "Sign out", all stay out of the menu
  // while the window works.
  c.start_at_login = start_at_login::LoginStatus{true, std::nullopt, false};
  c.update.state = update::State::Idle{};
  std::string text = describe_model(build(s, c));
  for (const char* absent : {"Logs folder:", "logging addon", "Check the game's set-up", "at login",
                             "Install updates automatically", "Check for updates", "Sign out"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(Menu, UpdateItems) {
  auto c = base_context();
  c.update.state = update::State::Unavailable{update::Unavailable::Development};
  // The development build and each listed state give no items while no update has finished.
  EXPECT_TRUE(update_items(c).empty());
  for (auto state : {update::State{update::State::Idle{}}, update::State{update::State::Checking{}},
                     update::State{update::State::Downloading{"0.11.0"}}, update::State{update::State::Failed{"x"}}}) {
    c.update.state = state;
    EXPECT_TRUE(update_items(c).empty());
  }
  // Once updated_to is set, a separator and an "Updated to" line appear, here with the state still
  // Failed from the loop.
  c.update.updated_to = "0.10.0";
  EXPECT_EQ(update_items(c), (std::vector<Item>{Item::separator(), Item::text("Updated to Morvish 0.10.0")}));
}

TEST(Menu, CrashedAndStartingMenus) {
  // The crashed menu keeps Help and Quit with icon 3; the start-up menu has only a starting line
  // and Quit, the bare name as tooltip and icon 0.
  EXPECT_EQ(describe_model(crashed("0.10.0")), R"(text    Something went wrong. Quit and reopen Morvish
----
Help:
  action  Show log file (show-log-file)
  action  Save log file for support… (save-logs)
  text    Morvish 0.10.0
action  Quit Morvish (quit)
tooltip Morvish: Something went wrong. Quit and reopen Morvish
icon    3
)");
  EXPECT_EQ(describe_model(starting()), R"(text    Starting…
action  Quit Morvish (quit)
tooltip Morvish
icon    0
)");
}

TEST(MenuId, TextIdsInTheirOrderAndBack) {
  const char* expected[] = {"sign-in",
                            "open-approval",
                            "cancel-sign-in",
                            "toggle-upload",
                            "open-live-session",
                            "change-folder",
                            "find-automatically",
                            "look-again",
                            "install-addon",
                            "toggle-archive",
                            "toggle-setup-check",
                            "start-at-login",
                            "show-log-file",
                            "save-logs",
                            "sign-out",
                            "settings",
                            "upload-logs",
                            "install-update",
                            "toggle-auto-update",
                            "check-for-updates",
                            "quit"};
  // all_ids must list every identifier in this order, each mapping to its text id and back.
  ASSERT_EQ(std::size(expected), all_ids.size());
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    EXPECT_EQ(text_id(all_ids[i]), expected[i]);
    EXPECT_EQ(from_text_id(expected[i]), all_ids[i]);
  }
  // Near misses are rejected: empty, wrong case, a trailing space, a "native-" id of the kind the
  // render test reads as none, and a label with an ellipsis.
  for (const char* other : {"", "Quit", "quit ", "native-7", "settings…"}) EXPECT_EQ(from_text_id(other), std::nullopt);
}

TEST(Wording, ShortenEnd) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abc…"},
      {"abcd", 4, "abcd"},
      {"", 1, ""},
      {"ab", 1, "…"},
      {"ab", 0, "…"},
      {"äöüßé", 3, "äö…"},             // two-byte characters
      {"日本語のログ", 4, "日本語…"},  // three-byte characters
      {"🐉🐉🐉🐉", 2, "🐉…"},          // four-byte characters
      {"🐉🐉🐉🐉", 4, "🐉🐉🐉🐉"},
  };
  for (const auto& c : cases) {
    // n counts characters, the ellipsis included: "abcdef" at 4 keeps three and adds "…". Text of
    // n or fewer stays as is, but longer text at n of 0 still gives the lone "…".
    auto cut = shorten_end(c.text, c.n);
    EXPECT_EQ(cut, c.expected) << c.text << " " << c.n;
    // Cuts fall on character boundaries, so two-, three- and four-byte characters leave valid
    // UTF-8.
    EXPECT_TRUE(agent::text::is_valid_utf8(cut));
  }
  std::string line(100, 'a');
  line[70] = 'b';
  // The line is 101 characters with a two-byte one at the end, and the cut still has exactly
  // line_limit characters.
  EXPECT_EQ(char_count(shorten_end(line + "é", line_limit)), line_limit);
}

TEST(Wording, ShortenMiddle) {
  struct Case {
    std::string path;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"/Users/name/Applications/World of Warcraft/_retail_/Logs", 48,
       "/…/Applications/World of Warcraft/_retail_/Logs"},
      {"/Users/name/Applications/World of Warcraft/_retail_/Logs", 56,
       "/Users/name/Applications/World of Warcraft/_retail_/Logs"},
      {"C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Logs", 30, "C:\\…\\_retail_\\Logs"},
      {"abcdefghij", 5, "ab…ij"},
      {"abcdefghij", 6, "ab…hij"},  // the end keeps the odd character
      {"ab/cdefghij", 5, "ab…ij"},  // two parts: cut by characters
      {"/x/a-last-part-much-too-long", 10, "/x/a…-long"},
      {"/Users/Zoë/Spiele/World of Warcraft/_retail_/Logs", 40, "/…/World of Warcraft/_retail_/Logs"},
      {"/Users/Zoë/Spiele/World of Warcraft/_retail_/Logs", 45, "/…/Zoë/Spiele/World of Warcraft/_retail_/Logs"},
      {"/Users/Zoë/Ω/日本語のフォルダ名/Logs", 20, "/…/Ω/日本語のフォルダ名/Logs"},
      {"/Users/Zoë/Ω/日本語のフォルダ名がとても長い", 12, "/User…がとても長い"},
      {"/a/b/", 4, "/…/"},                                     // a trailing separator's empty part
      {"mixed\\with/slash/parts", 18, "mixed\\with/…/parts"},  // a slash: the backslash is no separator
      {"abc", 0, "…"},
  };
  for (const auto& c : cases) {
    // Paths are cut at separators first: the first part and "…" stay, followed by as many trailing
    // parts as fit. So the 56-character path fits whole at 56, but at 48 gives the 47 characters
    // "/…/" plus its last four parts. With only two parts or an overlong last part, the middle is
    // cut by characters, the end getting the odd one: "abcdefghij" at 5 is "ab…ij", at 6 "ab…hij".
    auto cut = shorten_middle(c.path, c.n);
    EXPECT_EQ(cut, c.expected) << c.path << " " << c.n;
    // n of 0 still yields "…", hence the floor of one character.
    EXPECT_LE(char_count(cut), std::max<std::size_t>(c.n, 1));
    EXPECT_TRUE(agent::text::is_valid_utf8(cut));
  }
  // The character cut has exactly n characters.
  EXPECT_EQ(char_count(shorten_middle("/tmp/" + std::string(80, 'z') + "ü", folder_limit)), folder_limit);
}

TEST(Wording, Size) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.00 GB"},
      {5'905'580'032, "5.50 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  // Bytes stay whole below 1024; KB and MB take one decimal and GB two. 1'048'575 bytes is just
  // under 1024 KB and rounds to "1024.0 KB" rather than moving to MB. UINT64_MAX is 2^64 − 1
  // bytes, just under 2^34 GB, printed as 17179869184.00 GB.
  for (const auto& c : cases) EXPECT_EQ(size(c.bytes), c.text) << c.bytes;
}

TEST(Wording, ProblemText) {
  // Offline and site-not-told problems have fixed lines that drop the detail given; any other
  // problem shows its text after "Problem: ".
  EXPECT_EQ(problem_text(svc::Problem::offline("refused")), "Can't reach Morvish. Retrying");
  EXPECT_EQ(problem_text(svc::Problem::site_not_told("timed out")),
            "Signed out here, but the site wasn't told. End it on the site");
  EXPECT_EQ(problem_text(svc::Problem::other("disk full")), "Problem: disk full");
}

TEST(Wording, ReadyLine) {
  using update::Wait;
  struct Case {
    std::optional<Wait> wait;
    bool wont_install_here, failed_before, automatic;
    const char* line;
  } cases[] = {
      {Wait::Boss, true, true, true, "Morvish 1.2.0 didn't install last time: install it now?"},
      {std::nullopt, true, false, true, "Morvish 1.2.0 is ready, but won't install by itself here"},
      {Wait::KeyRun, false, false, false, "Morvish 1.2.0 is ready to install"},
      {std::nullopt, false, false, true, "Morvish 1.2.0 is ready: installing it"},
      {Wait::NotStarted, false, false, true, "Morvish 1.2.0 is ready: it installs once Morvish has started"},
      {Wait::KeyRun, false, false, true, "Morvish 1.2.0 is ready: it installs after this key"},
      {Wait::Boss, false, false, true, "Morvish 1.2.0 is ready: it installs after this boss"},
      {Wait::Uploading, false, false, true, "Morvish 1.2.0 is ready: it installs once your log is uploaded"},
      {Wait::OlderLogs, false, false, true, "Morvish 1.2.0 is ready: it installs once your older logs are up"},
      {Wait::SettingsOpen, false, false, true, "Morvish 1.2.0 is ready: it installs once Settings is closed"},
      {Wait::KeyUnclear, false, false, true, "Morvish 1.2.0 is ready: it installs once it's clear no key is under way"},
  };
  // failed_before wins even when wont_install_here is set, as the first row shows; with neither,
  // automatic off gives the plain "ready to install" whatever the wait. With automatic on, the
  // wait picks the ending, and no wait means it is installing now.
  for (const auto& c : cases)
    EXPECT_EQ(ready_line("1.2.0", c.wait, c.wont_install_here, c.failed_before, c.automatic), c.line);
}

TEST(Wording, LogLine) {
  struct Case {
    std::function<void(svc::Snapshot&)> change;
    const char* line;
  } cases[] = {
      {[](auto&) {}, "state: signed in; uploading waiting; logs folder found"},
      {[](auto& s) { s.account = svc::Account::Checking{}; },
       "state: checking the sign-in; uploading waiting; logs folder found"},
      {[](auto& s) {
         s.account = svc::Account::Pending{"C", "https://x"};
         s.upload = svc::Upload::Off{};
       },
       "state: signing in; uploading off; logs folder found"},
      {[](auto& s) {
         s.account = svc::Account::SignedIn{"Aria", false};
         s.upload = svc::Upload::Active{"WoWCombatLog.txt", 9};
         s.folder = svc::Folder::NoLogsYet{kLogs, std::nullopt};
         s.problem = svc::Problem::offline("refused");
       },
       "state: signed in (not checked yet); uploading sending WoWCombatLog.txt; logs folder no combat log yet; the "
       "server can't be reached"},
      {[](auto& s) {
         s.account = svc::Account::SignedOut{};
         s.folder = svc::Folder::NotFound{};
         s.problem = svc::Problem::site_not_told("timed out");
       },
       "state: signed out; uploading waiting; logs folder not found; the server wasn't told of the sign-out"},
      {[](auto& s) {
         s.account = svc::Account::SignedOut{svc::SignedOutWhy::failed("a token for Bearer abc")};
         s.upload = svc::Upload::Trouble{"502"};
         s.problem = svc::Problem::other("disk full");
       },
       "state: signed out (a sign-in failed); uploading retrying; logs folder found; a problem (above)"},
      {[](auto& s) { s.account = svc::Account::SignedOut{svc::SignedOutWhy::expired()}; },
       "state: signed out (Sign-in expired. Try again); uploading waiting; logs folder found"},
      {[](auto& s) { s.account = svc::Account::SignedOut{svc::SignedOutWhy::denied()}; },
       "state: signed out (Sign-in denied); uploading waiting; logs folder found"},
      {[](auto& s) { s.account = svc::Account::SignedOut{svc::SignedOutWhy::ended()}; },
       "state: signed out (Signed out on the site. Sign in again); uploading waiting; logs folder found"},
  };
  for (const auto& c : cases) {
    auto s = base_snapshot();
    c.change(s);
    // A failed sign-in's own text does not reach the line, only "a sign-in failed"; other sign-out
    // reasons show their menu wording, and an "other" problem is referred to as "(above)".
    EXPECT_EQ(log_line(s), c.line);
  }

  // Byte progress alone never changes the line.
  auto a = base_snapshot();
  a.upload = svc::Upload::Active{"WoWCombatLog.txt", 100};
  auto b = a;
  b.upload = svc::Upload::Active{"WoWCombatLog.txt", 1'000'000};
  EXPECT_EQ(log_line(a), log_line(b));
}

TEST(Shape, OnlyTextsStatesAndMarksMayDiffer) {
  // One item of each kind: text, check, action, separator and a submenu.
  const std::vector<Item> base = {
      Item::text("Signed in as Aria"),
      Item::check("Upload my combat log", true, MenuId::ToggleUpload),
      Item::action("Open my live session", MenuId::OpenLiveSession),
      Item::separator(),
      help("0.10.0"),
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Item>&)> change;
    bool same;
  } cases[] = {
      {"nothing", [](auto&) {}, true},
      {"a label", [](auto& v) { std::get<Item::Text>(v[0].kind()).label = "Signed in as Zoë"; }, true},
      {"a check mark", [](auto& v) { std::get<Item::Check>(v[1].kind()).checked = false; }, true},
      {"an enabled state", [](auto& v) { std::get<Item::Action>(v[2].kind()).enabled = false; }, true},
      {"a submenu's label and items' labels",
       [](auto& v) {
         v[4] = help("0.11.0");
         std::get<Item::Submenu>(v[4].kind()).label = "Other";
       },
       true},
      {"an action for a check", [](auto& v) { v[1] = Item::action("Upload my combat log", MenuId::ToggleUpload); },
       false},
      {"an identifier", [](auto& v) { std::get<Item::Action>(v[2].kind()).id = MenuId::Settings; }, false},
      {"an added item", [](auto& v) { v.push_back(Item::separator()); }, false},
      {"a text for a separator", [](auto& v) { v[3] = Item::text(""); }, false},
      {"a submenu's added item",
       [](auto& v) { std::get<Item::Submenu>(v[4].kind()).items.push_back(Item::separator()); }, false},
      {"a submenu's changed identifier",
       [](auto& v) { std::get<Item::Action>(std::get<Item::Submenu>(v[4].kind()).items[0].kind()).id = MenuId::Quit; },
       false},
  };
  for (const auto& c : cases) {
    auto changed = base;
    c.change(changed);
    // Checked both ways, so same_shape must be symmetric. Labels, check marks, enabled states and
    // a submenu's labels may differ, but a changed kind, identifier or item count, at any depth,
    // may not.
    EXPECT_EQ(same_shape(base, changed), c.same) << c.name;
    EXPECT_EQ(same_shape(changed, base), c.same) << c.name;
  }
}

}  // namespace
}  // namespace tray::menu
