// The Settings view built from snapshots: one golden file per state, kept
// beside the page's example views (so the page's tests draw them too) and
// compared byte for byte; MORVISH_UPDATE_FIXTURES=1 writes them afresh, and
// reviewing their difference is how a change of wording is caught.
#include "window/builder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fixture_file.h"
#include "testing/temp_dir.h"
#include "view_files.h"
#include "window/upload_section.h"
#include "window/wording.h"

namespace tray::window {
namespace {

namespace fs = std::filesystem;
namespace svc = agent::service;
namespace pl = agent::past_logs;
using namespace std::chrono_literals;
using agent::backfill::Date;
using agent::backfill::Why;
using Kind = Message::Kind;
using Time = std::chrono::system_clock::time_point;

// Saturday 8 March 2025, 12:00:00 UTC.
const Time now = Time{1741435200s};

// The folder every signed-in snapshot shows. other_logs is a second, different folder, used where
// a note about one folder must not show beside another.
const fs::path logs_dir = "/home/player/Games/World of Warcraft/_retail_/Logs";
const fs::path other_logs = "/Volumes/Games/World of Warcraft/_retail_/Logs";

// ---- contexts --------------------------------------------------------------------

menu::Context context() {
  // The baseline context every case starts from. It turns starting at login on with no error text
  // and the third flag off, and marks the last update check as 3h 5min before `now`. Because
  // build() always passes the same `now`, the wording of how long ago stays fixed in the golden
  // files. Automatic updates are on.
  menu::Context c;
  c.version = "0.10.0";
  c.start_at_login = start_at_login::LoginStatus{true, std::nullopt, false};
  c.update.state = update::State::Idle{};
  c.update.checked_at = now - 3h - 5min;
  c.update.automatic = true;
  return c;
}

// An argument of type State::Ready binds to this overload as an exact match rather than to the
// State one below. That lets the ready cases also turn automatic updates off, as
// updates-ready-manual does.
menu::Context with_update(update::State::Ready ready, bool automatic = true) {
  auto c = context();
  c.update.state = std::move(ready);
  c.update.automatic = automatic;
  return c;
}

// Any other update state; automatic stays as context() sets it.
menu::Context with_update(update::State state) {
  auto c = context();
  c.update.state = std::move(state);
  return c;
}

// ---- snapshots -------------------------------------------------------------------

// Signed out, no game folder: the smallest view of every section that is always there.
svc::Snapshot bare() {
  // Leaves everything optional unset. Only the account and folder are filled, so each section that
  // depends on an optional field drops out.
  svc::Snapshot s;
  s.account = svc::Account::SignedOut{};
  s.folder = svc::Folder::NotFound{{"/Applications/World of Warcraft"}};
  return s;
}

// Starts from bare() so the account and its reason are the only difference between the signed-out
// cases.
svc::Snapshot signed_out(svc::SignedOutWhy why) {
  auto s = bare();
  s.account = svc::Account::SignedOut{std::move(why)};
  return s;
}

// Signed in, the folder found, no older logs listed yet.
svc::Snapshot signed_in() {
  // past_logs stays unset here, which is the state the older-looking case draws. Cases that want a
  // list go through listing().
  svc::Snapshot s;
  s.account = svc::Account::SignedIn{"Player#1234", true};
  s.dashboard_url = "https://morvish.app/live/7f3a";
  s.folder = svc::Folder::Logs{logs_dir, agent::wow_folder::Source::usual()};
  return s;
}

// Sent 2h 10min before `now`, from 2 files, with sharing on. The addon cases change single fields
// of this.
agent::character_data::Status sharing_on() {
  agent::character_data::Status status;
  status.last_sent = now - 2h - 10min;
  status.files = 2;
  status.sharing = true;
  return status;
}

// Signed in with the addon in this state, sharing on, the check off.
svc::Snapshot with_addon(agent::addon::Status status) {
  // Character data is always filled here, so callers may dereference s.character_data directly.
  auto s = signed_in();
  s.addon = std::move(status);
  s.character_data = sharing_on();
  return s;
}

// The addon in its up-to-date state. Most addon, setup and sharing cases build on this.
svc::Snapshot current_addon() { return with_addon({agent::addon::Status::Current{}}); }

// The dereference is valid because current_addon() goes through with_addon(), which always sets
// character_data.
svc::Snapshot sharing_with(std::function<void(agent::character_data::Status&)> change) {
  auto s = current_addon();
  change(*s.character_data);
  return s;
}

// ---- older logs --------------------------------------------------------------------

fs::path in_logs(const std::string& name) { return logs_dir / name; }

// The display name comes from the path's last component, so logs in sub-folders show only their
// file name. The place defaults to the Logs folder and the status to Tickable.
pl::PastLog past(const fs::path& path, std::uint64_t size, Date date, pl::Place place = pl::Place::Logs,
                 pl::Status status = {pl::Status::Tickable{}}) {
  return pl::PastLog{std::move(status), path, path.filename().string(), size, 0, date, place};
}

// A list with every place and every reason a log can't be ticked.
std::vector<pl::PastLog> every_kind_of_log() {
  // Thirteen logs. The RaiderIo entry marked Copy has the same name, size and date as the first
  // log and points back to its path. The unreadable log has size 0.
  return {
      past(in_logs("WoWCombatLog-030725_201500.txt"), 412'600'000, {2025, 3, 7}),
      past(in_logs("WoWCombatLog-030825_210000.txt"), 3'400'000, {2025, 3, 8}, pl::Place::Logs,
           {pl::Status::BeingWritten{}}),
      past(in_logs("RaiderIOLogsArchive/WoWCombatLog-030125_190000.txt"), 1'250'000'000, {2025, 3, 1},
           pl::Place::RaiderIo),
      past(in_logs("warcraftlogsarchive/Archive-WoWCombatLog-022625_190000.txt"), 88'000'000, {2025, 2, 26},
           pl::Place::WarcraftLogs),
      past(in_logs("Morvish archive/WoWCombatLog-022025_180000.txt.gz"), 41'000'000, {2025, 2, 20}, pl::Place::Archive),
      past("/home/player/Desktop/WoWCombatLog-011125_200000.txt", 97'000'000, {2025, 1, 11}, pl::Place::Chosen),
      past(in_logs("WoWCombatLog-022825_190000.txt"), 120'000'000, {2025, 2, 28}, pl::Place::Logs,
           {pl::Status::UploadedLive{}}),
      past(in_logs("WoWCombatLog-022725_190000.txt"), 130'000'000, {2025, 2, 27}, pl::Place::Logs,
           {pl::Status::InDoneList{}}),
      past(in_logs("RaiderIOLogsArchive/WoWCombatLog-030725_201500.txt"), 412'600'000, {2025, 3, 7},
           pl::Place::RaiderIo, {pl::Status::Copy{in_logs("WoWCombatLog-030725_201500.txt")}}),
      past("/home/player/Desktop/notes.txt", 2'000, {2025, 3, 2}, pl::Place::Chosen, {pl::Status::NotALog{}}),
      past(in_logs("WoWCombatLog-021525_190000.txt.bak"), 55'000'000, {2025, 2, 15}, pl::Place::Logs,
           {pl::Status::Bak{}}),
      past(in_logs("WoWCombatLog-010525_190000.txt"), 0, {2025, 1, 5}, pl::Place::Logs,
           {pl::Status::Unreadable{"Permission denied"}}),
      past(in_logs("WoWCombatLog-120124_180000.txt"), 98'000'000, {2024, 12, 1}),
  };
}

// Signed in plus the given list; the list is then reachable through s.past_logs.
svc::Snapshot listing(svc::PastLogs past_logs) {
  auto s = signed_in();
  s.past_logs = std::move(past_logs);
  return s;
}

// The list fields are: logs, no stopped upload, a season start of 25 Feb 2025, and unlocked.
// older-none and older-locked change one of these.
svc::Snapshot listed() { return listing({every_kind_of_log(), std::nullopt, Date{2025, 2, 25}, false}); }

// The path is always under logs_dir; the last argument is the gz flag.
pl::FileProgress file(const std::string& name, pl::FileStatus status, std::uint64_t size, std::uint64_t bytes,
                      bool gz = false) {
  return pl::FileProgress{in_logs(name), name, std::move(status), size, bytes, gz};
}

// Size and bytes sent are equal, so the file counts as fully sent.
pl::FileProgress done_file(const std::string& name, std::uint64_t bytes) {
  return file(name, {pl::FileStatus::Done{}}, bytes, bytes);
}

// Every progress carries the visibility "party" and an uploads page address.
// older-done-unknown-visibility later swaps the visibility.
pl::Progress running(pl::Stage stage, std::vector<pl::FileProgress> files) {
  pl::Progress p;
  p.stage = std::move(stage);
  p.files = std::move(files);
  p.visibility = "party";
  p.dashboard_url = "https://morvish.app/uploads/91c2";
  return p;
}

// The list after an upload: the first log went up, so it is listed as done.
svc::Snapshot after_upload(pl::Progress progress) {
  // Two logs: the first is already in the done list, and the second is still tickable.
  auto s = listing({{past(in_logs("WoWCombatLog-030725_201500.txt"), 412'600'000, {2025, 3, 7}, pl::Place::Logs,
                          {pl::Status::InDoneList{}}),
                     past(in_logs("WoWCombatLog-022825_190000.txt"), 120'000'000, {2025, 2, 28})},
                    std::nullopt,
                    Date{2025, 2, 25},
                    false});
  s.backfill = std::move(progress);
  return s;
}

// A progress whose stage has ended with the given outcome. The file list defaults to empty for
// outcomes that carry no files.
pl::Progress ended(pl::Outcome outcome, std::vector<pl::FileProgress> files = {}) {
  auto p = running({pl::Stage::Ended{std::move(outcome)}}, std::move(files));
  return p;
}

// ---- the set-up report ---------------------------------------------------------------

// A report with a finding of every level: Advanced Combat Logging on (fine),
// the addon's files unreadable (couldn't check), Loggerhead on (needs action).
agent::setup_check::Report every_level() {
  using namespace agent::setup_check;
  // The same character is both in the report's list and in the one per-character Enabled entry.
  const Character aria{"Kestrel", "Aria"};
  // Report fields in order: the game version, the characters, this app's own addon check, the
  // other logging addons, and the advanced-logging level.
  Report r{std::string("12.0.1.65000"),
           std::vector<Character>{aria},
           AddonCheck{"Morvish", AddonCheck::Unreadable{"Permission denied"}, {}},
           {AddonCheck{"Loggerhead", Toc{{120001}, "1.0", false}, {{aria, Enabled{Enabled::On{}}}}},
            AddonCheck{"AutoCombatLogger", AddonCheck::NotInstalled{}, {}}},
           Advanced::On};
  return r;
}

// ---- the table ---------------------------------------------------------------------

struct Case {
  std::string name;  // the file is golden-{name}.json
  // nullopt draws the view before any snapshot has arrived, as welcome-starting does.
  std::optional<svc::Snapshot> snapshot;
  // A default member initialiser, so a case that names no context gets context().
  menu::Context context = tray::window::context();
  Page page = {};
};

// The page flag for the first-run welcome.
Page welcome() {
  Page p;
  p.welcome = true;
  return p;
}

// picked_note() turns what was picked, plus the folder on show when it was picked, into the note
// stored on the page.
Page with_note(std::optional<Picked> picked, std::optional<fs::path> on_show) {
  Page p;
  p.folder_note = picked_note(picked, on_show);
  return p;
}

// Each entry becomes one golden file, and the tests below iterate over the same list. A case added
// here needs its golden file written with MORVISH_UPDATE_FIXTURES=1.
std::vector<Case> cases() {
  std::vector<Case> out;
  // The lambda captures `out` by reference. Its default arguments are evaluated on each call, so
  // each case gets a fresh context() and an empty page.
  const auto add = [&](std::string name, std::optional<svc::Snapshot> s, menu::Context c = context(), Page p = {}) {
    out.push_back({std::move(name), std::move(s), std::move(c), std::move(p)});
  };

  // The frame.
  add("welcome-starting", std::nullopt, context(), welcome());
  {
    // The page itself marks the service as stopped; the snapshot is an ordinary signed-in one.
    Page stopped;
    stopped.service_stopped = true;
    add("service-stopped", signed_in(), context(), stopped);
  }
  {
    // The folder is found and the addon is not installed, while the account stays signed out.
    auto s = bare();
    s.folder = svc::Folder::Logs{logs_dir, agent::wow_folder::Source::usual()};
    s.addon = agent::addon::Status{agent::addon::Status::NotInstalled{}};
    add("welcome", s, context(), welcome());
  }
  // The welcome with neither a folder nor an addon status.
  add("welcome-no-addon", bare(), context(), welcome());
  {
    // An addon status while no folder is found: the set-up section keeps
    // its number 4 and no section has 3.
    auto s = bare();
    // The addon status is set although bare() leaves the folder NotFound.
    s.addon = agent::addon::Status{agent::addon::Status::NotInstalled{}};
    add("welcome-no-addons-folder", s, context(), welcome());
  }
  {
    // A problem together with a scroll target. Scroll names the upload section and a number, which
    // the golden file records.
    auto s = signed_in();
    s.problem = svc::Problem::site_not_told("the server answered 500");
    Page p;
    p.scroll = Scroll{"upload", 2};
    add("problem-and-scroll", s, context(), p);
  }

  // The account.
  {
    // The account is being checked; nothing else is known.
    auto s = bare();
    s.account = svc::Account::Checking{};
    add("account-checking", s);
  }
  add("account-signed-out", bare());
  add("account-denied", signed_out(svc::SignedOutWhy::denied()));
  add("account-expired", signed_out(svc::SignedOutWhy::expired()));
  add("account-ended", signed_out(svc::SignedOutWhy::ended()));
  // Only this reason carries detail text, which the golden file records.
  add("account-failed", signed_out(svc::SignedOutWhy::failed("the server answered 503")));
  {
    auto s = bare();
    // A pending sign-in carries a code and the address where it is entered.
    s.account = svc::Account::Pending{"WXYZ-1234", "https://morvish.app/device"};
    add("account-signing-in", s);
  }
  {
    // Signed in, but with no dashboard address, no folder paths and an offline problem.
    auto s = signed_in();
    s.dashboard_url.reset();
    s.folder = svc::Folder::NotFound{};
    s.problem = svc::Problem::offline("couldn't connect");
    add("signed-in-no-folder", s);
  }

  // The folder and the note about a picked one.
  add("folder-found", signed_in());
  {
    // The folder is known but has no logs yet, and has no Source, unlike signed_in()'s
    // Source::usual().
    auto s = signed_in();
    s.folder = svc::Folder::NoLogsYet{logs_dir, std::nullopt};
    add("folder-chosen-no-logs-yet", s);
  }
  {
    // Logs are found in a folder with no Source.
    auto s = signed_in();
    s.folder = svc::Folder::Logs{logs_dir, std::nullopt};
    add("folder-chosen", s);
  }
  {
    // A refusal while no folder is found; on_show is nullopt.
    auto s = signed_in();
    s.folder = svc::Folder::NotFound{};
    add("folder-note-refused", s, context(), with_note(NotUsed{"/tmp isn't a World of Warcraft folder"}, std::nullopt));
  }
  {
    auto s = signed_in();
    s.folder = svc::Folder::NoLogsYet{logs_dir, std::nullopt};
    // Both notes concern the same folder as the one on show, so each is drawn. Only the Note value
    // differs between the two cases.
    add("folder-note-no-combat-log", s, context(),
        with_note(agent::wow_folder::ToSave{logs_dir, agent::wow_folder::Note::NoCombatLogYet}, std::nullopt));
    add("folder-note-not-yet-made", s, context(),
        with_note(agent::wow_folder::ToSave{logs_dir, agent::wow_folder::Note::NotYetMade}, std::nullopt));
  }
  {
    // The folder on show and the note's folder are the same path.
    auto s = signed_in();
    s.folder = svc::Folder::Logs{"/home/player/Games/Logs copy", std::nullopt};
    add("folder-note-not-named-logs", s, context(),
        with_note(agent::wow_folder::ToSave{"/home/player/Games/Logs copy", agent::wow_folder::Note::NotNamedLogs},
                  std::nullopt));
  }
  {
    // A note about another folder than the one on show stays unshown.
    add("folder-note-other-folder", signed_in(), context(),
        with_note(agent::wow_folder::ToSave{other_logs, agent::wow_folder::Note::NoCombatLogYet}, std::nullopt));
    // A refusal recorded with no folder on show, drawn while a folder is found.
    // AFolderNoteShowsOnlyWithTheFolderItIsAbout expects this note to be hidden.
    add("folder-note-refused-while-found", signed_in(), context(),
        with_note(NotUsed{"/tmp isn't a World of Warcraft folder"}, std::nullopt));
  }

  {
    // A path of 200 characters and an address with no space to break at:
    // the folder, its note, the AddOns and archive folders and the notice.
    const std::string tail = "/_retail_/Logs";
    // The loop appends 15-character chunks. 19 + 14 grows until deep reaches 199 characters after
    // 12 chunks, and 199 + 14 ≥ 200 stops it. The substr then cuts deep to 186, and the tail
    // brings it to exactly 200.
    std::string deep = "/home/player/Games/";
    while (deep.size() + tail.size() < 200) deep += "WorldOfWarcraft";
    deep = deep.substr(0, 200 - tail.size()) + tail;
    // The addon is not installed, so the AddOns folder path also appears in the view.
    auto s = with_addon({agent::addon::Status::NotInstalled{}});
    s.folder = svc::Folder::NoLogsYet{deep, std::nullopt};
    // The long address has no space, so the notice's wording must cope with an unbreakable run.
    s.problem = svc::Problem::other(
        "couldn't reach https://processor.eu.morvish.app/v1/sessions/7f3a9c0e5b2d4e61a8f09c3b7d6e5a41/files/"
        "WoWCombatLog-030725_201500.txt?offset=1412600000");
    add("long-paths", s, context(),
        with_note(agent::wow_folder::ToSave{deep, agent::wow_folder::Note::NoCombatLogYet}, std::nullopt));
  }

  // Starting at login.
  {
    // One context reused. Each add() copies c, so the later changes don't reach earlier cases.
    auto c = context();
    // With start_at_login unset, the login section has no status at all.
    c.start_at_login.reset();
    add("login-development", bare(), c);
    c.start_at_login = start_at_login::LoginStatus{true, std::nullopt, true};
    add("login-disk-image", bare(), c);
    c.start_at_login = start_at_login::LoginStatus{true, "couldn't write the login item", false};
    add("login-on-problem", bare(), c);
    c.start_at_login = start_at_login::LoginStatus{false, std::nullopt, false};
    add("login-off", bare(), c);
  }

  // Older logs, before any upload.
  {
    // An ended upload on a signed-out snapshot: the finished progress still exists without an
    // account.
    auto s = bare();
    s.backfill = ended(pl::Outcome{pl::Outcome::Done{}}, {done_file("WoWCombatLog-030125_200000.txt", 1000)});
    add("older-signed-out-after-upload", s);
    // Same progress, with the account now being checked.
    s.account = svc::Account::Checking{};
    add("older-checking", s);
  }
  add("older-looking", signed_in());
  // An empty list with the season start still set.
  add("older-none", listing({{}, std::nullopt, Date{2025, 2, 25}, false}));
  {
    Page p;
    // The page's chosen visibility overrides the snapshot's; older-unticked picks Public instead.
    p.visibility = Who::Private;
    add("older-listed", listed(), context(), p);
  }
  {
    // No season start: only the log picked by hand and the user's own ticks.
    auto s = listing({every_kind_of_log(), std::nullopt, std::nullopt, false});
    Page p;
    p.ticks.emplace(in_logs("WoWCombatLog-120124_180000.txt"), true);
    // This key spells the first log's path with a doubled separator. The golden file records
    // whether it matches the listed path.
    p.ticks.emplace(logs_dir.string() + "//WoWCombatLog-030725_201500.txt", true);
    p.ticks.emplace(in_logs("WoWCombatLog-022825_190000.txt"), true);  // can't be ticked
    add("older-ticked-by-hand", s, context(), p);
  }
  {
    // In the season, but unticked by hand.
    Page p;
    // These four are logs the season start would tick; each is set false, which records how an
    // explicit untick wins.
    p.ticks.emplace(in_logs("WoWCombatLog-030725_201500.txt"), false);
    p.ticks.emplace(in_logs("RaiderIOLogsArchive/WoWCombatLog-030125_190000.txt"), false);
    p.ticks.emplace("/home/player/Desktop/WoWCombatLog-011125_200000.txt", false);
    p.ticks.emplace(in_logs("warcraftlogsarchive/Archive-WoWCombatLog-022625_190000.txt"), false);
    p.visibility = Who::Public;
    add("older-unticked", listed(), context(), p);
  }
  {
    auto logs = every_kind_of_log();
    // What remains is exactly the entries whose status isn't Tickable.
    std::erase_if(logs, [](const pl::PastLog& log) { return log.tickable(); });
    add("older-none-tickable", listing({logs, std::nullopt, Date{2025, 2, 25}, false}));
  }
  // The only difference from listed() is the locked flag.
  add("older-locked", listing({every_kind_of_log(), std::nullopt, Date{2025, 2, 25}, true}));
  {
    // A stopped upload carrying a visibility string and two counts.
    auto s = listing({every_kind_of_log(), pl::Stopped{"public", 3, 2}, Date{2025, 2, 25}, false});
    add("older-stopped", s);
    Page afresh;
    // The page flag afresh turns on; the snapshot is the same.
    afresh.afresh = true;
    add("older-stopped-afresh", s, context(), afresh);
    // A visibility string whose wording is unknown. The -unknown-visibility name records that the
    // view must still draw.
    s.past_logs->stopped = pl::Stopped{"friends", 1, 1};
    add("older-stopped-unknown-visibility", s);
  }

  // An upload under way.
  {
    // Starts from listed(); each following assignment replaces the backfill while the list stays.
    auto s = listed();
    s.backfill = running({pl::Stage::Looking{}}, {});
    add("older-running-looking", s);
    s.backfill = running({pl::Stage::Opening{}}, {});
    // Set after running() because running() leaves the cancelling flag at its default.
    s.backfill->cancelling = true;
    add("older-running-opening-cancelling", s);
    // One file per file status: done, two uploading (one gz, whose bytes exceed its size),
    // waiting, and two passed over with a reason.
    s.backfill = running(
        {pl::Stage::Uploading{}},
        {
            done_file("WoWCombatLog-030125_200000.txt", 250'000'000),
            file("WoWCombatLog-030225_200000.txt", {pl::FileStatus::Uploading{}}, 250'000'000, 103'200'000),
            file("WoWCombatLog-030325_200000.txt.gz", {pl::FileStatus::Uploading{}}, 1'200'000, 12'000'000, true),
            file("WoWCombatLog-030425_200000.txt", {pl::FileStatus::Waiting{}}, 1'500'000'000, 0),
            file("notes.txt", {Why{Why::NotALog{}}}, 2'000, 0),
            file("WoWCombatLog-030525_200000.txt", {Why{Why::Refused{"bad line 3"}}}, 9'000, 0),
        });
    // The retry flag is shown together with the uploading stage.
    s.backfill->retrying = true;
    add("older-running-uploading", s);
    // A file whose size is 0 draws an empty bar; more bytes than the size
    // draw a full one.
    s.backfill = running({pl::Stage::Uploading{}},
                         {file("WoWCombatLog-030125_200000.txt", {pl::FileStatus::Uploading{}}, 0, 0),
                          file("WoWCombatLog-030225_200000.txt", {pl::FileStatus::Uploading{}}, 100, 250)});
    // 0 of 0 bytes and 250 of 100 bytes: the view must clamp these instead of dividing by zero or
    // overflowing the bar.
    add("older-running-odd-sizes", s);
    // Every file finished: the last one counts.
    s.backfill = running({pl::Stage::Uploading{}}, {done_file("WoWCombatLog-030125_200000.txt", 250'000'000),
                                                    done_file("WoWCombatLog-030225_200000.txt", 80'000'000),
                                                    file("x.txt", {Why{Why::Gone{}}}, 10, 0)});
    // Carrying on with two finished files and one whose reason is Gone.
    s.backfill->carry_on = true;
    add("older-running-carrying-on-all-done", s);
    // A running upload shows even to a signed-out user.
    s.account = svc::Account::SignedOut{};
    add("older-running-signed-out", s);
  }

  // How the last upload ended.
  {
    // Two finished files, listed after the outcome's own entry.
    std::vector<pl::FileProgress> files{
        done_file("WoWCombatLog-030725_201500.txt", 1'412'600'000),
        done_file("WoWCombatLog-022825_190000.txt", 120'000'000),
    };
    // The Done outcome carries one file with the line-level reason it was rejected.
    pl::Progress p = ended(pl::Outcome{pl::Outcome::Done{{{"WoWCombatLog-030125_190000.txt",
                                                           "line 12 isn't an "
                                                           "event"}}}},
                           files);
    // Nine passed over: eight are named.
    p.passed_over = {
        {in_logs("a.txt"), Why{Why::NotALog{}}},
        {in_logs("Modified/WoWCombatLog-010125_190000.txt"), Why{Why::Modified{}}},
        {in_logs("WoWCombatLog-010225_190000.txt.bak"), Why{Why::Bak{}}},
        {in_logs("WoWCombatLog-010325_190000.txt"), Why{Why::FirstLine{}}},
        {in_logs("WoWCombatLog-010425_190000.txt"), Why{Why::Unreadable{"Permission denied"}}},
        {in_logs("WoWCombatLog-010525_190000.txt"), Why{Why::Before{{2024, 9, 10}}}},
        {std::string(logs_dir.string() + "/WoWCombatLog-\xff.txt"), Why{Why::Uploaded{}}},
        {"/", Why{Why::Gone{}}},
        {in_logs("WoWCombatLog-010625_190000.txt"), Why{Why::Recent{}}},
    };
    // after_upload() pairs this progress with the two-log list, one of which is already done.
    add("older-done", after_upload(p));
    // Keeps only the first entry, so the single-item wording of passed-over files is drawn too.
    p.passed_over.resize(1);
    // A visibility string with no known wording.
    p.visibility = "guild";
    add("older-done-unknown-visibility", after_upload(p));
  }
  {
    // Nothing uploaded whole: no page to open, though its address is known.
    auto p = ended(pl::Outcome{pl::Outcome::Done{}},
                   {file("WoWCombatLog-030725_201500.txt", {Why{Why::InSession{}}}, 412'600'000, 0)});
    // The only file was passed over with InSession, so nothing new was sent. The dashboard address
    // from running() is still set.
    add("older-done-nothing-new", after_upload(p));
  }
  {
    // One file sent and one still waiting, for the outcomes that end part-way through.
    const std::vector<pl::FileProgress> some{
        done_file("WoWCombatLog-030725_201500.txt", 412'600'000),
        file("WoWCombatLog-022825_190000.txt", {pl::FileStatus::Waiting{}}, 120'000'000, 0)};
    // Each outcome variant gets one case; those ending mid-upload reuse `some`.
    add("older-ended-signed-out", after_upload(ended(pl::Outcome{pl::Outcome::SignedOut{}}, some)));
    // These outcomes carry no files, so ended()'s empty default applies.
    add("older-ended-too-many", after_upload(ended(pl::Outcome{pl::Outcome::TooManyUploads{}})));
    add("older-ended-refused", after_upload(ended(pl::Outcome{pl::Outcome::Refused{"this account can't upload"}})));
    add("older-ended-busy", after_upload(ended(pl::Outcome{pl::Outcome::Busy{}})));
    add("older-ended-failed",
        after_upload(ended(pl::Outcome{pl::Outcome::Failed{"couldn't save backfill.json (disk full)"}}, some)));
    add("older-ended-nothing-to-upload", after_upload(ended(pl::Outcome{pl::Outcome::NothingToUpload{}},
                                                            {file("notes.txt", {Why{Why::NotALog{}}}, 2'000, 0)})));
    add("older-ended-nothing-to-carry-on", after_upload(ended(pl::Outcome{pl::Outcome::NothingToCarryOn{}})));
    // Cancelled and Dropped are both drawn as Stopped outcomes, under separate case names.
    add("older-cancelled-part-way",
        after_upload(ended(pl::Outcome{pl::Outcome::Stopped{pl::StopReason::Cancelled}}, some)));
    add("older-cancelled", after_upload(ended(pl::Outcome{pl::Outcome::Stopped{pl::StopReason::Dropped}})));
    // Stopped by sign-out with only a waiting file, and below with one done, so both wordings are
    // covered.
    add("older-stopped-by-sign-out",
        after_upload(ended(pl::Outcome{pl::Outcome::Stopped{pl::StopReason::SignedOut}},
                           {file("WoWCombatLog-022825_190000.txt", {pl::FileStatus::Waiting{}}, 120'000'000, 0)})));
    add("older-stopped-by-sign-out-part-way",
        after_upload(ended(pl::Outcome{pl::Outcome::Stopped{pl::StopReason::SignedOut}}, some)));
  }

  // The game's set-up check.
  add("setup-off", current_addon());
  {
    // The check flag comes first, then a report. The second case keeps setup_check true and adds
    // the findings.
    auto s = current_addon();
    s.setup_check = true;
    add("setup-checking", s);
    s.setup = every_level();
    add("setup-findings", s);
  }

  // The logging addon and the character data.
  {
    using agent::addon::Status;
    // The addon is not installed and sharing is false; s is then reused, so each following change
    // builds on the last.
    auto s = with_addon({Status::NotInstalled{}});
    s.character_data->sharing = false;
    add("addon-offered-sharing-off", s);
    // Sharing becomes unknown. This and the offer value set next carry into addon-removed.
    s.character_data->sharing.reset();
    s.addon_offer = svc::AddonOffer::Declined;
    add("addon-declined", s);
    s.addon_offer = svc::AddonOffer::Withdrawn;
    add("addon-removed", s);

    add("addon-needs-update", with_addon({Status::NeedsUpdate{"1.1.0"}}));
    // A needs-update status with an empty version string, under the case name unknown-version.
    s = with_addon({Status::NeedsUpdate{""}});
    s.character_data->sharing.reset();
    add("addon-needs-update-unknown-version", s);
    // An update applied automatically, with nothing sent yet and no files.
    s = current_addon();
    s.addon_updated_to = "1.2.1";
    s.character_data->last_sent.reset();
    s.character_data->files = 0;
    add("addon-updated-automatically", s);
    // The installed addon is newer than this app's version; last_sent is cleared again because s
    // was rebuilt.
    s = with_addon({Status::Newer{"2.0"}});
    s.character_data->last_sent.reset();
    add("addon-newer", s);
    add("addon-foreign", with_addon({Status::Foreign{}}));
    s = current_addon();
    // With character_data unset, the sharing part has nothing to draw.
    s.character_data.reset();
    add("addon-no-character-data", s);
    // Logs outside a _retail_ folder: no AddOns folder, so no addon section.
    s = current_addon();
    // A found Logs folder at a path whose layout gives no AddOns folder.
    s.folder = svc::Folder::Logs{"/home/player/Logs", std::nullopt};
    add("addon-no-addons-folder", s);
  }
  {
    using Trouble = agent::character_data::Trouble;
    // A sharing problem while signed out.
    auto s = sharing_with([](auto& c) { c.problem = Trouble{Trouble::Kind::Failed, "x"}; });
    s.account = svc::Account::SignedOut{};
    add("sharing-signed-out", s);
    // One case per Trouble kind, each on an otherwise current addon with sharing on.
    add("sharing-retrying", sharing_with([](auto& c) { c.problem = Trouble{Trouble::Kind::Retrying, "timed out"}; }));
    add("sharing-refused", sharing_with([](auto& c) {
          c.problem = Trouble{Trouble::Kind::Refused, "the record is too large"};
        }));
    add("sharing-failed", sharing_with([](auto& c) {
          c.problem = Trouble{Trouble::Kind::Failed, "couldn't read Morvish.lua (Permission denied)"};
        }));
    // Sharing switched off with no problem.
    add("sharing-off", sharing_with([](auto& c) { c.sharing = false; }));
  }

  // Archiving.
  {
    // Archiving is off by default in the snapshot; the three cases turn it on, then add a problem.
    auto s = signed_in();
    add("archive-off", s);
    s.archiving = true;
    add("archive-on", s);
    s.problem = svc::Problem::other("couldn't archive WoWCombatLog-020125_190000.txt: No space left on device");
    add("archive-failed", s);
  }

  // Updates.
  {
    using update::State;
    using update::Wait;
    // Structured bindings over a braced list of pairs, so `name` is a const char* and needs
    // std::string for the concatenation.
    for (auto [name, reason] :
         {std::pair{"development", update::Unavailable::Development}, std::pair{"no-key", update::Unavailable::NoKey},
          std::pair{"disk-image", update::Unavailable::DiskImage}}) {
      add(std::string("updates-unavailable-") + name, bare(), with_update(State::Unavailable{reason}));
    }
    {
      // Updates unavailable, yet a recent update to the running version is recorded.
      auto c = with_update(State::Unavailable{update::Unavailable::Development});
      c.update.updated_to = "0.10.0";
      add("updates-unavailable-after-update", bare(), c);
    }
    add("updates-idle", bare());
    {
      // Never checked, with automatic updates off.
      auto c = context();
      c.update.checked_at.reset();
      c.update.automatic = false;
      add("updates-never-checked-manual", bare(), c);
      // A check time 10 s after `now`, which the how-long-ago wording must tolerate.
      c.update.checked_at = now + 10s;  // a clock set back since
      c.update.updated_to = "0.10.0";
      add("updates-updated-to", bare(), c);
    }
    add("updates-checking", bare(), with_update(State::Checking{}));
    add("updates-downloading", bare(), with_update(State::Downloading{"0.11.0"}));
    add("updates-failed", bare(), with_update(State::Failed{"the update server answered 502"}));
    add("updates-installing", bare(), with_update(State::Installing{"0.11.0"}));
    // The Ready fields are: version, two flags and an optional wait. Both flags are false with no
    // wait here, and the wait loop below keeps the flags off.
    add("updates-ready-now", bare(), with_update(State::Ready{"0.11.0", false, false, std::nullopt}));
    // One case per Wait value, each named by its pair's string.
    for (auto [name, wait] :
         {std::pair{"not-started", Wait::NotStarted}, std::pair{"key-run", Wait::KeyRun}, std::pair{"boss", Wait::Boss},
          std::pair{"uploading", Wait::Uploading}, std::pair{"older-logs", Wait::OlderLogs},
          std::pair{"settings-open", Wait::SettingsOpen}, std::pair{"key-unclear", Wait::KeyUnclear}}) {
      add(std::string("updates-ready-") + name, bare(), with_update(State::Ready{"0.11.0", false, false, wait}));
    }
    // The second argument turns off automatic updates through the Ready overload.
    add("updates-ready-manual", bare(), with_update(State::Ready{"0.11.0", false, false, Wait::Boss}, false));
    // The first flag on; the next case turns on both.
    add("updates-ready-cannot-replace", bare(), with_update(State::Ready{"0.11.0", true, false, std::nullopt}));
    add("updates-ready-failed-before", bare(), with_update(State::Ready{"0.11.0", true, true, std::nullopt}));
  }
  return out;
}

// The fixtures folder is shared with the page's tests, which draw these same files.
fs::path golden_file(const std::string& name) { return test_views::fixtures_dir / ("golden-" + name + ".json"); }

// Always builds at the fixed `now`, so the how-long-ago wordings don't drift between runs.
View build(const Case& c) { return view(c.snapshot, c.context, c.page, now); }

// One failure per mismatching case, named by the streamed c.name, so a single run lists every
// changed view.
TEST(ViewBuilder, GoldenViews) {
  for (const auto& c : cases()) {
    EXPECT_TRUE(testing_support::matches_fixture(golden_file(c.name), test_views::file_text(build(c)))) << c.name;
  }
}

// Both checks are needed: the set catches duplicate case names, and the directory scan catches
// golden files with no case.
TEST(ViewBuilder, EveryGoldenFileHasItsCase) {
  // A renamed or removed case must not leave a view the page's tests still draw.
  std::set<std::string> names;
  for (const auto& c : cases()) EXPECT_TRUE(names.insert(c.name).second) << "two cases named " << c.name;
  for (const auto& entry : fs::directory_iterator(test_views::fixtures_dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("golden-") || !file.ends_with(".json")) continue;
    // Strips the 7-character prefix "golden-" and the 5-character ".json"; for example
    // "golden-welcome.json" has 19 characters, giving substr(7, 7) = "welcome".
    const std::string name = file.substr(7, file.size() - 7 - 5);
    EXPECT_TRUE(names.contains(name)) << file << " has no case: remove it";
  }
}

TEST(ViewBuilder, GoldenViewsHaveThePagesShape) {
  // Writes freshly built views, not the stored golden files, so the shape check tests what the
  // builder produces now.
  testing_support::TempDir dir;
  std::vector<fs::path> files;
  for (const auto& c : cases()) {
    files.push_back(dir / ("golden-" + c.name + ".json"));
    testing_support::write_file(files.back(), test_views::file_text(build(c)));
  }
  std::string out;
  // The script's output is streamed only on failure, to show which file broke the shape.
  EXPECT_EQ(test_views::python_check(files, &out), 0) << out;
}

// Every control's message is one the page may post; buttons carry fields
// only where their kind has one, so they read back as written.
TEST(ViewBuilder, EveryControlsMessageReadsBack) {
  // Collects the done message, each section button, and the messages inside Buttons, Checklist and
  // Choice blocks; other block kinds add none.
  for (const auto& c : cases()) {
    const View v = build(c);
    std::vector<Message> messages{v.done.message};
    for (const auto& section : v.sections) {
      for (const auto& b : section.buttons) messages.push_back(b.message);
      for (const auto& block : section.blocks) {
        std::visit(
            [&](const auto& b) {
              using T = std::decay_t<decltype(b)>;
              if constexpr (std::is_same_v<T, Block::Buttons>) {
                for (const auto& button : b.buttons) messages.push_back(button.message);
              } else if constexpr (std::is_same_v<T, Block::Checklist>) {
                for (const auto& item : b.items) messages.push_back(item.message);
              } else if constexpr (std::is_same_v<T, Block::Choice>) {
                for (const auto& option : b.options) messages.push_back(option.message);
              }
            },
            block.kind());
      }
    }
    for (const auto& m : messages) {
      // Each message goes to JSON text and back. ASSERT stops at the first one that can't be read,
      // and EXPECT_EQ checks that no field is lost or added.
      auto read = read_message(json_text(m));
      ASSERT_TRUE(read) << c.name << ": " << json_text(m);
      EXPECT_EQ(*read, m) << c.name;
    }
  }
}

// Two builds from equal inputs must compare equal, which would fail if the builder read the clock
// or other hidden state.
TEST(ViewBuilder, EqualInputsGiveEqualViews) {
  for (const auto& c : cases()) EXPECT_EQ(build(c), build(c)) << c.name;
  // Only wordings of how long ago depend on the time.
  const auto all = cases();
  // Finds the case by name through a projection on Case::name. That case has a last-sent time, so
  // its view depends on `now`.
  const auto c = std::ranges::find(all, std::string("addon-needs-update"), &Case::name);
  ASSERT_NE(c, all.end());
  // One hour later the how-long-ago wording differs, so the views must too.
  EXPECT_NE(build(*c), view(c->snapshot, c->context, c->page, now + 1h));
}

TEST(ViewBuilder, AFolderNoteShowsOnlyWithTheFolderItIsAbout) {
  // Takes section 1 as the folder section; .at throws if there are fewer sections.
  // page.folder_note is dereferenced, so every page passed here carries a note.
  const auto note_shown = [](const svc::Snapshot& s, const Page& page) {
    const View v = view(s, context(), page, now);
    const auto& folder = v.sections.at(1);
    return std::ranges::any_of(folder.lines, [&](const Line& l) { return l == page.folder_note->line; });
  };
  // A note that a given folder was saved but has no combat log yet.
  const auto saved = [](fs::path folder) {
    return with_note(agent::wow_folder::ToSave{std::move(folder), agent::wow_folder::Note::NoCombatLogYet},
                     std::nullopt);
  };
  auto found = signed_in();
  auto none = signed_in();
  none.folder = svc::Folder::NotFound{};
  // The same folder written with a trailing or a repeated separator.
  EXPECT_TRUE(note_shown(found, saved(logs_dir.string() + "/")));
  EXPECT_TRUE(note_shown(found, saved("/home/player/Games//World of Warcraft/_retail_/Logs")));
  // A different folder, or no folder at all, hides the note.
  EXPECT_FALSE(note_shown(found, saved(other_logs)));
  EXPECT_FALSE(note_shown(none, saved(logs_dir)));
  // A refusal while no folder was on show: only while none is found.
  const Page refused = with_note(NotUsed{"no"}, std::nullopt);
  EXPECT_TRUE(note_shown(none, refused));
  EXPECT_FALSE(note_shown(found, refused));
  // A refusal while a folder was on show stays with that folder.
  const Page refused_there = with_note(NotUsed{"no"}, logs_dir);
  EXPECT_TRUE(note_shown(found, refused_there));
  EXPECT_FALSE(note_shown(none, refused_there));
}

TEST(ViewBuilder, TheUploadButtonTakesTheTickedLogs) {
  // The button's count and size are those of ticked_paths.
  const auto s = listed();
  Page page;
  page.ticks.emplace(in_logs("WoWCombatLog-120124_180000.txt"), true);
  const auto paths = ticked_paths(*s.past_logs, page);
  std::uint64_t bytes = 0;
  for (const auto& log : s.past_logs->logs) {
    // Sums sizes only for the listed logs whose path ticked_paths returned, so the label is
    // checked against an independent total.
    if (std::ranges::any_of(paths, [&](const fs::path& p) { return p == log.path; })) bytes += log.size;
  }
  const auto section = upload_section(s, page);
  // The upload button is the first button of the section's last block; std::get throws if that
  // block isn't Buttons.
  const auto& last = std::get<Block::Buttons>(section.blocks.back().kind()).buttons.front();
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_EQ(last.label, fmt::format("Upload {} logs ({})", paths.size(), size(bytes)));
  EXPECT_TRUE(last.enabled);
}

TEST(ViewBuilder, LogDetail) {
  // 412,600,000 bytes is shown as 412.6 MB. A tickable log in the Logs folder adds no place or
  // status text.
  EXPECT_EQ(log_detail(past(in_logs("a.txt"), 412'600'000, {2025, 3, 7})), "7 Mar 2025 \u00b7 412.6 MB");
  // 2,000 bytes rounds to 0.0 MB; the Chosen place and the NotALog status each add one more
  // dot-separated part.
  EXPECT_EQ(log_detail(past("/d/b.txt", 2'000, {2025, 3, 2}, pl::Place::Chosen, {pl::Status::NotALog{}})),
            "2 Mar 2025 \u00b7 0.0 MB \u00b7 chosen \u00b7 Not a combat log");
}

}  // namespace
}  // namespace tray::window
