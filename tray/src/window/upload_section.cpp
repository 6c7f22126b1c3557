/*
 * Builds the Settings view's "Upload older logs" section from the service snapshot and the page's
 * own choices. upload_section takes exactly one path. A backfill not yet ended shows its progress
 * and a cancel button. A signed-out, pending or checking account gets only a line. Otherwise a
 * finished backfill's outcome comes first, then the older-logs part: a waiting line, a lock
 * notice, an offer to carry on a stopped upload, or the chooser with its checklist, visibility
 * choice and upload button. progress_blocks and log_detail turn files and listed logs into rows
 * and detail texts.
 */
#include "window/upload_section.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "past_logs/visibility.h"
#include "paths.h"
#include "text.h"
#include "window/wording.h"

namespace tray::window {
namespace {

namespace service = agent::service;
namespace past_logs = agent::past_logs;
using Kind = Message::Kind;
using past_logs::FileStatus;
using past_logs::Outcome;
using past_logs::Progress;

// The visibility labels, in the order of past_logs::Visibility and Who.
constexpr std::array<std::string_view, 3> visibility_labels = {"The players in each key", "Only me",
                                                               "Anyone signed in to Morvish"};

// The passed-over logs named one by one; the log file has the rest.
constexpr std::size_t passed_over_shown = 8;

// Casts through Visibility::Value to index visibility_labels, so that value must be 0 to 2 in the
// array's order.
std::string_view label_of(past_logs::Visibility visibility) {
  return visibility_labels[static_cast<std::size_t>(static_cast<past_logs::Visibility::Value>(visibility))];
}

// The label of a stored visibility text, lower-cased at the front; none when
// the text names no visibility.
std::optional<std::string> who_can_see(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto visibility = past_logs::Visibility::parse(*text);
  // A stored text that names no visibility gives none, and callers then drop the whole "Who can
  // see" sentence.
  if (!visibility) return std::nullopt;
  return lower_first(label_of(*visibility));
}

// The last component of a path as text; empty for the root or "..".
std::string file_name(const std::filesystem::path& path) {
  const auto parts = agent::paths::components(path);
  // The root "/" or a trailing ".." gives an empty name; other names have non-UTF-8 bytes
  // converted lossily.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  return agent::text::lossy_utf8(parts.back());
}

// Progress in thousandths of size: 0 when size is 0, and capped at 1000 when bytes run past size.
std::uint16_t permille(std::uint64_t bytes, std::uint64_t size) {
  if (size == 0) return 0;
  const std::uint64_t done = std::min(bytes, size);
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1000;
  // For small sizes it multiplies first, so 3 of 8 bytes gives 3*1000/8 = 375. Above max/1000 the
  // multiplication could overflow, so it divides by size/1000 instead.
  const std::uint64_t value = size <= limit ? done * 1000 / size : done / (size / 1000);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 1000));
}

// Step 2: the upload under way.
void running(const Progress& progress, std::vector<Block>& blocks) {
  std::vector<Line> status;
  if (progress.stage.is<past_logs::Stage::Looking>()) {
    status.push_back(Line::plain("Checking the logs picked\u2026"));
  } else if (progress.stage.is<past_logs::Stage::Opening>()) {
    status.push_back(Line::plain("Starting the upload\u2026"));
  } else {
    const auto& files = progress.files;
    // The first file still waiting or uploading is the one in hand.
    const auto at = std::ranges::find_if(files, [](const past_logs::FileProgress& f) {
      return f.status.is<FileStatus::Waiting>() || f.status.is<FileStatus::Uploading>();
    });
    // n counts from 1. With no file in hand it is the file count, so five files all done or passed
    // over read "log 5 of 5".
    const std::size_t n = at == files.end() ? files.size() : static_cast<std::size_t>(at - files.begin()) + 1;
    status.push_back(Line::plain(progress.carry_on ? fmt::format("Carrying on: log {} of {}\u2026", n, files.size())
                                                   : fmt::format("Uploading log {} of {}\u2026", n, files.size())));
  }
  if (progress.retrying) status.push_back(Line{"Can't reach Morvish right now. Retrying\u2026", Tone::Warn});
  if (progress.cancelling) status.push_back(Line::muted("Stopping shortly\u2026"));

  blocks.push_back(Block{Block::Status{std::move(status)}});
  blocks.push_back(Block{Block::Progress{progress_blocks(progress)}});
  Button cancel = Button::plain("Cancel", {Kind::CancelUpload});
  // Greyed once a cancel is under way, so a second one isn't offered.
  cancel.enabled = !progress.cancelling;
  blocks.push_back(Block{Block::Buttons{{std::move(cancel)}}});
}

// The lines that say how an upload ended.
std::vector<Line> outcome_lines(const Progress& progress, const Outcome& outcome) {
  // The count and bytes of the files that went up, used by the Done and Stopped wording.
  const auto [count, bytes] = progress.uploaded();
  // Only the Done outcome lists the files it couldn't read, after its summary.
  const auto unreadable = [](const Outcome::Done& done, std::vector<Line>& lines) {
    for (const auto& [name, error] : done.unreadable)
      lines.push_back(Line{fmt::format("Morvish couldn't read {}: {}", name, error), Tone::Warn});
  };
  std::vector<Line> lines;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Outcome::SignedOut>) {
          lines.push_back(
              Line{"Morvish signed you out, so the upload stopped. Sign in again (in Account, above), "
                   "then carry on.",
                   Tone::Bad});
        } else if constexpr (std::is_same_v<T, Outcome::TooManyUploads>) {
          lines.push_back(Line{"You've started a lot of uploads this hour. Wait a while, then try again.", Tone::Bad});
        } else if constexpr (std::is_same_v<T, Outcome::Refused>) {
          lines.push_back(Line{fmt::format("Morvish refused the upload: {}", o.detail), Tone::Bad});
        } else if constexpr (std::is_same_v<T, Outcome::Busy>) {
          lines.push_back(
              Line{"Another upload of older logs is running on this computer (morvish-agent backfill). "
                   "Try again once it ends.",
                   Tone::Bad});
        } else if constexpr (std::is_same_v<T, Outcome::Failed>) {
          lines.push_back(Line{fmt::format("The upload stopped: {}", o.text), Tone::Bad});
        } else if constexpr (std::is_same_v<T, Outcome::Done>) {
          // A Done outcome with nothing uploaded gets the "had those logs already" line instead of
          // a count and size.
          if (count > 0) {
            const auto who = who_can_see(progress.visibility);
            // Left empty when the stored visibility names none, so the sentence ends after the
            // size.
            const std::string suffix = who ? fmt::format(" Who can see their keys: {}.", *who) : std::string();
            lines.push_back(Line{fmt::format("{} uploaded ({}).{}", logs(count), size(bytes), suffix), Tone::Good});
            lines.push_back(
                Line::muted("Their keys show on the upload's page as Morvish analyzes them, and in your history."));
          } else {
            lines.push_back(Line::plain("Nothing new went up: Morvish had those logs already."));
          }
          unreadable(o, lines);
        } else if constexpr (std::is_same_v<T, Outcome::NothingToUpload>) {
          lines.push_back(Line{"None of the logs picked could go up.", Tone::Warn});
        } else if constexpr (std::is_same_v<T, Outcome::NothingToCarryOn>) {
          lines.push_back(Line::plain("Nothing to carry on: that upload had already finished."));
        } else {
          // Every other outcome is handled above; a new one fails to compile here.
          static_assert(std::is_same_v<T, Outcome::Stopped>);
          // Empty when nothing went up, so the sentence ends straight after "stopped" or
          // "cancelled".
          const std::string after = count > 0 ? fmt::format(" after {} ({})", logs(count), size(bytes)) : std::string();
          // Only a sign-out stop gets the warning with the sign-in hint; any other reason reads as
          // a cancel.
          if (o.reason == past_logs::StopReason::SignedOut) {
            lines.push_back(Line{fmt::format("You signed out, so the upload stopped{}. Sign in again (in Account, "
                                             "above), then carry on.",
                                             after),
                                 Tone::Warn});
          } else {
            lines.push_back(Line::plain(fmt::format("Upload cancelled{}.", after)));
          }
        }
      },
      outcome.kind());
  return lines;
}

// Step 3: how the last upload ended, what it passed over, and its page.
void ended(const Progress& progress, const Outcome& outcome, std::vector<Block>& blocks) {
  std::vector<Line> lines = outcome_lines(progress, outcome);
  const auto passed_over = progress.all_passed_over();
  if (!passed_over.empty()) {
    lines.push_back(Line::muted(fmt::format("Passed over ({}):", passed_over.size())));
    // At most passed_over_shown names are listed. For example, 11 passed over gives the header
    // "(11)", 8 names, then "and 3 more".
    for (std::size_t i = 0; i < passed_over.size() && i < passed_over_shown; ++i) {
      const auto& [path, why] = passed_over[i];
      lines.push_back(Line::muted(fmt::format("{}: {}", file_name(path), past_logs::plain_why(why))));
    }
    if (passed_over.size() > passed_over_shown) {
      lines.push_back(
          Line::muted(fmt::format("and {} more (the log file has them all).", passed_over.size() - passed_over_shown)));
    }
  }
  blocks.push_back(Block{Block::Lines{std::move(lines)}});
  // The page button appears only with a URL and at least one file uploaded.
  if (progress.dashboard_url && progress.uploaded().first > 0) {
    blocks.push_back(Block{Block::Buttons{{Button::plain("Open the upload's page", {Kind::OpenUploadSession})}}});
  }
}

// Step 4: the logs to tick, the visibility and the upload button.
void chooser(const service::PastLogs& past, const Page& page, Section& section) {
  section.lines.push_back(Line::muted(
      "Morvish lists the combat logs in your Logs folder, in Raider.IO's and Warcraft Logs' archive folders there, "
      "and in its own archive (their names, dates, and sizes, without reading them), and reads only the logs you "
      "upload."));
  auto& blocks = section.blocks;
  blocks.push_back(Block{Block::Buttons{{Button::plain("Choose logs\u2026", {Kind::ChooseLogs})}}});

  Block::Checklist list;
  list.empty = "No older combat logs found here. Choose logs\u2026 to pick some from anywhere.";
  bool any_enabled = false;
  std::size_t ticked_count = 0;
  std::uint64_t ticked_bytes = 0;
  for (const auto& log : past.logs) {
    // Whether a log starts ticked depends on the page's choices and the season start.
    const bool checked = ticked(page, log, past.season_start);
    if (checked) {
      ++ticked_count;
      // Saturating add: the total sticks at the uint64 maximum instead of wrapping round.
      ticked_bytes = ticked_bytes > std::numeric_limits<std::uint64_t>::max() - log.size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : ticked_bytes + log.size;
    }
    // True once any log can be ticked; it picks between the tick-all controls and the "nothing
    // here" line.
    any_enabled = any_enabled || log.tickable();
    list.items.push_back(
        CheckItem{log.name, log_detail(log), checked, log.tickable(), {Kind::ToggleLog, false, log_id(log.path)}});
  }
  blocks.push_back(Block{std::move(list)});

  if (any_enabled) {
    blocks.push_back(Block{Block::Lines{{Line::muted(
        past.season_start ? fmt::format("Logs from this season (since {}) start ticked.", day(*past.season_start))
                          : std::string("Morvish couldn't tell when the season started: tick the logs to upload."))}}});
    blocks.push_back(Block{
        Block::Buttons{{Button::plain("Tick all", {Kind::TickAll}), Button::plain("Untick all", {Kind::TickNone})}}});
  } else if (!past.logs.empty()) {
    blocks.push_back(
        Block{Block::Lines{{Line::muted("Nothing here to upload: every log listed went up already, or can't.")}}});
  }

  Block::Choice choice{"Who can see their keys", {}};
  // Options run Party, Private, Public, and each indexes visibility_labels by Who's value; the one
  // equal to page.visibility is selected.
  for (const Who who : {Who::Party, Who::Private, Who::Public}) {
    choice.options.push_back(ChoiceOption{std::string(visibility_labels[static_cast<std::size_t>(who)]),
                                          who == page.visibility,
                                          true,
                                          {Kind::SetVisibility, false, "", who}});
  }
  blocks.push_back(Block{std::move(choice)});

  // The button's label shows the ticked count and size only when something is ticked; otherwise it
  // is built directly with just "Upload".
  Button upload =
      ticked_count > 0
          ? Button::primary(fmt::format("Upload {} ({})", logs(ticked_count), size(ticked_bytes)), {Kind::UploadLogs})
          : Button{"Upload", {Kind::UploadLogs}, true, false};
  blocks.push_back(Block{Block::Buttons{{std::move(upload)}}});
}

// Step 5: the older logs, once signed in.
void older_logs(const service::Snapshot& s, const Page& page, Section& section) {
  auto& blocks = section.blocks;
  // The snapshot has no past-logs listing yet.
  if (!s.past_logs) {
    blocks.push_back(Block{Block::Lines{{Line::muted("Looking for older logs\u2026")}}});
    return;
  }
  const auto& past = *s.past_logs;
  // A command-line backfill holds the logs, so neither the chooser nor carry-on is offered.
  if (past.locked) {
    blocks.push_back(Block{Block::Lines{{Line{
        "An upload of older logs is running from the command line (morvish-agent backfill). Once it ends, you can "
        "upload or carry on here.",
        Tone::Warn}}}});
    return;
  }
  // A stopped upload is offered for carrying on unless the page asked to start afresh, in which
  // case the chooser shows.
  if (past.stopped && !page.afresh) {
    const auto& stopped = *past.stopped;
    std::vector<Line> lines{Line{
        fmt::format("An upload stopped part way: {} went up, {} still to go.", logs(stopped.done), logs(stopped.left)),
        Tone::Warn}};
    if (auto who = who_can_see(stopped.visibility))
      lines.push_back(Line::muted(fmt::format("Who can see its keys: {}.", *who)));
    blocks.push_back(Block{Block::Lines{std::move(lines)}});
    blocks.push_back(Block{Block::Buttons{{Button::primary("Carry on", {Kind::CarryOn}),
                                           Button::plain("Start a new upload instead", {Kind::StartAfresh})}}});
    return;
  }
  chooser(past, page, section);
}

}  // namespace

// One row per file. A bar is given only while an uncompressed file is uploading (its permille) and
// once a file is done (1000); waiting and passed-over rows have none.
std::vector<ProgressRow> progress_blocks(const Progress& progress) {
  std::vector<ProgressRow> rows;
  for (const auto& file : progress.files) {
    std::visit(
        [&](const auto& status) {
          using T = std::decay_t<decltype(status)>;
          // The Why alternative marks a file that was passed over, with its reason.
          if constexpr (std::is_same_v<T, agent::backfill::Why>) {
            rows.push_back(
                {file.name, fmt::format("Passed over: {}", past_logs::plain_why(status)), std::nullopt, Tone::Muted});
          } else if constexpr (std::is_same_v<T, FileStatus::Waiting>) {
            rows.push_back({file.name, fmt::format("Waiting ({})", size(file.size)), std::nullopt, Tone::Muted});
          } else if constexpr (std::is_same_v<T, FileStatus::Uploading>) {
            // A compressed log's size says nothing of its text's bytes: no bar.
            if (file.gz) {
              rows.push_back({file.name, fmt::format("{} so far", size(file.bytes)), std::nullopt, Tone::Plain});
            } else {
              rows.push_back({file.name, fmt::format("{} of {}", size(file.bytes), size(file.size)),
                              permille(file.bytes, file.size), Tone::Plain});
            }
          } else {
            static_assert(std::is_same_v<T, FileStatus::Done>);
            rows.push_back({file.name, fmt::format("Uploaded ({})", size(file.bytes)), 1000, Tone::Good});
          }
        },
        file.status.kind());
  }
  return rows;
}

// The Logs place adds no part, so a log there reads just date and size, plus any reason it can't
// be ticked.
std::string log_detail(const past_logs::PastLog& log) {
  std::vector<std::string> parts{day(log.date), size(log.size)};
  switch (log.place) {
    case past_logs::Place::Logs: break;
    case past_logs::Place::RaiderIo: parts.emplace_back("Raider.IO's archive"); break;
    case past_logs::Place::WarcraftLogs: parts.emplace_back("Warcraft Logs' archive"); break;
    case past_logs::Place::Archive: parts.emplace_back("Morvish's archive"); break;
    case past_logs::Place::Chosen: parts.emplace_back("chosen"); break;
  }
  if (auto why = log.status.why_not()) parts.push_back(std::move(*why));
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

Section upload_section(const service::Snapshot& s, const Page& page) {
  Section section{"upload", "Upload older logs"};
  section.lines.push_back(Line::plain(
      "Upload the logs you played before Morvish, so your history starts full. They go up into an upload of their "
      "own, never your live session, and a key Morvish has already counts once."));
  // A backfill still under way comes before the account checks, so its progress stays shown even
  // while signed out.
  if (s.backfill && !s.backfill->stage.ended()) {
    running(*s.backfill, section.blocks);
  } else if (s.account.is<service::Account::SignedOut>() || s.account.is<service::Account::Pending>()) {
    section.lines.push_back(Line{"Sign in first (in Account, above): your older logs go to your account.", Tone::Warn});
  } else if (s.account.is<service::Account::Checking>()) {
    section.lines.push_back(Line::muted("Checking your sign-in\u2026"));
  } else {
    if (s.backfill) {
      // Reaching here with a backfill means its stage has ended, given the first branch, so Ended
      // is the alternative held.
      const auto& end = std::get<past_logs::Stage::Ended>(s.backfill->stage.kind());
      ended(*s.backfill, end.outcome, section.blocks);
    }
    // The older-logs part follows the last outcome, so the result and the next choice show
    // together.
    older_logs(s, page, section);
  }
  return section;
}

}  // namespace tray::window
