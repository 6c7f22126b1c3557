/*
 * Splits the followed log's bytes into lines, keeps at most line_room bytes of each, and updates
 * run, encounter, zone and ended state from the event name that follows the first double space of
 * a line. read collects lines and hands each complete one to line_ended, which dispatches to
 * zone_change or run_end. facts then turns that state into a snapshot that counts as keystone or
 * boss only while the last data is under window old. Watcher drives a follower whose events reach
 * feed while it holds the shared tracker's lock for the whole poll.
 */
#include "activity.h"

#include <algorithm>
#include <cstring>

namespace agent::activity {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// An empty read leaves last_data alone, so a poll that brings nothing doesn't keep old state
// fresh.
void Tracker::read(std::string_view bytes, clock::Monotonic::time_point now) {
  if (bytes.empty()) return;
  last_data = now;
  // Only pushes an existing unclear time later and never starts one: with unclear_until at t+100s
  // and now at t+50s it becomes t+650s.
  if (unclear_until && now + window > *unclear_until) unclear_until = now + window;
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
    std::string_view content = bytes.substr(0, length);
    // line never grows past line_room, since each append is capped at the room left, so this
    // subtraction never underflows.
    const std::size_t room = line_room - line.size();
    // A 300-byte line keeps its first 256 bytes and is flagged overlong, even when it arrives
    // split across several reads.
    if (content.size() > room) overlong = true;
    line.append(content.substr(0, std::min(room, content.size())));
    // Without a line feed the piece stays in line, and the next read continues it.
    if (!lf) break;
    // The extra byte skips the line feed itself.
    bytes.remove_prefix(length + 1);
    // The line is complete: it leaves the tracker (line_ended never looks at
    // `line`), and the buffer keeps its room for the next one.
    const bool was_overlong = std::exchange(overlong, false);
    line_ended(line, was_overlong);
    line.clear();
  }
}

// Only the partial line is dropped; run, encounter, zone and ended carry over into the new log.
void Tracker::new_log() {
  line.clear();
  overlong = false;
}

void Tracker::feed(const follow::Follow& event, clock::Monotonic::time_point now) {
  if (event.started()) {
    new_log();
  } else if (const auto* data = event.data()) {
    read(data->bytes, now);
  }
}

void Tracker::line_ended(std::string_view text, bool was_overlong) {
  // The name is the text between the first double space and the next comma: "x
  // ZONE_CHANGE,2552,1" gives "ZONE_CHANGE", with "2552,1" passed on. Switching on the length
  // first compares each name with at most one literal.
  if (text.size() < 2) return;
  const auto spaces = text.find("  ");
  if (spaces == std::string_view::npos || spaces + 2 >= text.size()) return;
  std::string_view rest = text.substr(spaces + 2);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return;
  const std::string_view name = rest.substr(0, comma);
  const std::string_view after = rest.substr(comma + 1);
  switch (name.size()) {
    case 11:
      // zone_change reads the difficulty from the last field, which a cut-off line may have lost,
      // so an overlong zone change is ignored; the other events need only the name or the leading
      // fields.
      if (name == "ZONE_CHANGE" && !was_overlong) zone_change(after);
      break;
    case 15:
      if (name == "ENCOUNTER_START") encounter = true;
      break;
    case 13:
      if (name == "ENCOUNTER_END") encounter = false;
      break;
    case 20:
      if (name == "CHALLENGE_MODE_START") {
        unclear_until.reset();
        // A start line begins an unconfirmed run whose id comes from start_instance, and clears
        // the unclear time, the encounter and any ended id.
        run = Run{start_instance(after), false};
        encounter = false;
        ended.reset();
      }
      break;
    case 18:
      if (name == "CHALLENGE_MODE_END") run_end(after);
      break;
    default: break;
  }
}

std::optional<std::string> start_instance(std::string_view text) {
  // Takes the field after the closing quote of the leading quoted field, up to the next comma and
  // trimmed: `"Name",2290,3` gives "2290".
  if (text.size() < 3 || text.front() != '"') return std::nullopt;
  const auto close = text.find("\",", 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view field = text.substr(close + 2);
  field = trim(field.substr(0, field.find(',')));
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

void Tracker::run_end(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return;
  const std::string_view id = text.substr(0, comma);
  std::string_view fields = text.substr(comma + 1);
  // An end line whose result fields are all "0" ends nothing.
  bool all_zero = true;
  // Checks at most the three fields after the id, and fewer fields that are all "0" also count as
  // all zero: "2290,0,0,0" and "2290,0" end nothing, while "2290,1,15,0" ends the run and keeps
  // "2290" as ended.
  for (int piece = 0; piece < 3; ++piece) {
    const auto next = fields.find(',');
    if (trim(fields.substr(0, next)) != "0") {
      all_zero = false;
      break;
    }
    if (next == std::string_view::npos) break;
    fields.remove_prefix(next + 1);
  }
  if (all_zero) return;
  unclear_until.reset();
  run.reset();
  encounter = false;
  ended = std::string(id);
}

void Tracker::zone_change(std::string_view text) {
  const auto first = text.find(',');
  const auto last = text.rfind(',');
  // At least two commas are needed, since the id is the first field and the difficulty the last.
  if (first == std::string_view::npos || first == last) return;
  const std::string_view id = trim(text.substr(0, first));
  const std::string_view difficulty = trim(text.substr(last + 1));
  if (id.empty() || difficulty.empty()) return;

  const bool keystone_zone = difficulty == "8";
  unclear_until.reset();
  const bool same_zone = zone && *zone == id;
  zone = std::string(id);
  // ended survives only while the zone is the ended run's own id, so entering the finished run's
  // zone again doesn't start a fresh run below.
  const bool ended_here = ended && *ended == id;
  if (!ended_here) ended.reset();

  if (!run) {
    // Without a run, an encounter ends only on leaving the zone.
    if (encounter && !same_zone) encounter = false;
  } else if (!run->id) {
    return;  // a run without id lasts until an end or start line
  } else {
    const bool here = *run->id == id;
    // An unconfirmed run survives any zone change into its id; a confirmed one also needs the zone
    // to still show a difficulty of "8". Any other change ends the run and its encounter.
    if ((!run->confirmed && here) || (run->confirmed && keystone_zone && here)) return;
    run.reset();
    encounter = false;
  }
  if (keystone_zone && !ended_here) run = Run{std::string(id), true};
}

Facts Tracker::facts(clock::Monotonic::time_point now) const {
  Facts facts;
  bool fresh = false;
  if (last_data) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        std::max(now - *last_data, clock::Monotonic::duration::zero()));
    // Age counts whole seconds, truncated: 599.9s is fresh and 600s is not. A last_data later than
    // now counts as age zero.
    fresh = age.count() <= window.count() - 1;
  }
  facts.keystone = fresh && run.has_value();
  facts.boss = fresh && encounter;
  // unclear doesn't depend on freshness.
  facts.unclear = unclear_until && now < *unclear_until;
  return facts;
}

Shared shared() { return std::make_shared<SharedTracker>(); }

Watcher::Watcher(std::filesystem::path folder, Shared tracker, const clock::Clock& clock)
    : folder_(folder), follower_(std::move(folder), follow::Start::FromEnd, clock), tracker_(std::move(tracker)) {
  follower_.set_every_log(false);
  follower_.set_limit(read_limit);
}

void Watcher::poll(clock::Monotonic::time_point now) {
  // The lock is held across the whole poll, and every event of that poll is read with the same
  // now.
  auto held = tracker_->lock();
  // A failure shows again at the next poll; the watcher has nobody to tell.
  (void)follower_.poll([&](const follow::Follow& event) { held->feed(event, now); });
}

}  // namespace agent::activity
