/*
 * Builds the support zip the tray saves: the log file and its rotated backup, both redacted, plus
 * an about.txt with the version, the start-at-login status and the uploader's snapshot. save reads
 * both logs and redacts game account folder names and the home folder. It puts about.txt first,
 * builds the whole archive in memory with libzip, then writes it to a .part file and renames that
 * onto the destination. Redaction works on decoded characters that keep their byte offsets. It
 * matches after folding (ASCII case, with backslash equal to slash) and copies every unmatched
 * character's original bytes. Timestamps pass from rfc3339 text to Utc and then to the zip's DOS
 * date and time.
 */
#include "support.h"

#include <time.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "errors.h"
#include "logfile.h"
#include "menu/contents.h"
#include "state_file.h"
#include "text.h"

namespace tray::support {
namespace {

namespace fs = std::filesystem;
using agent::text::next_char;

constexpr std::string_view account_marker = "wtf/account/";

// Where a redacted name ends.
bool is_stop(char32_t c) {
  // Whitespace, path separators, quotes, closing brackets and list punctuation end a name.
  if (agent::text::is_white(c)) return true;
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U',':
    case U'/':
    case U';':
    case U'\\':
    case U']': return true;
    default: return false;
  }
}

// The home folder also ends where a ':' follows it, as in a PATH-like list
// or "…/home/bob: No such file".
bool ends_home(char32_t c) { return is_stop(c) || c == U':'; }

struct Char {
  char32_t c;
  // begin and end let the redactors copy an unmatched character's original bytes, so folding never
  // changes the output.
  std::size_t begin;  // byte offsets in the text
  std::size_t end;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  // Each character takes at least one byte, so text.size() is an upper bound on the count.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t begin = i;
    char32_t c = next_char(text, i);
    out.push_back({c, begin, i});
  }
  return out;
}

std::vector<char32_t> folded(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(fold(next_char(text, i)));
  return out;
}

// Whether the characters from `at` fold to `pattern`.
bool matches_at(const std::vector<Char>& chars, std::size_t at, const std::vector<char32_t>& pattern) {
  // Written as a difference so a start near the end can't index past chars; callers keep at below
  // chars.size().
  if (chars.size() - at < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (fold(chars[at + k].c) != pattern[k]) return false;
  }
  return true;
}

std::string redact_accounts(std::string_view text) {
  // Folded once, on first use.
  static const std::vector<char32_t> marker = folded(account_marker);
  auto chars = chars_of(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    if (matches_at(chars, i, marker)) {
      std::size_t after = i + marker.size();
      // The marker is copied with its original case and separators; only what follows it is
      // replaced.
      out.append(text.substr(chars[i].begin, chars[after - 1].end - chars[i].begin));
      std::size_t j = after;
      while (j < chars.size() && !is_stop(chars[j].c)) ++j;
      // Example: …\WTF\Account\BOB123\SavedVariables keeps WTF\Account\, turns BOB123 into
      // <account> and resumes at the next backslash. A stop right after the marker inserts
      // nothing.
      if (j > after) out += "<account>";
      i = j;
      continue;
    }
    out.append(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
    ++i;
  }
  return out;
}

std::string redact_home(std::string_view text, const fs::path& home) {
  std::string home_text = agent::text::path_text(home);
  while (!home_text.empty() && (home_text.back() == '/' || home_text.back() == '\\')) home_text.pop_back();
  // Trailing separators were trimmed above, so /home/bob/ matches the same text as /home/bob.
  auto pattern = folded(home_text);
  // A home of one character or none (such as "/" trimmed to nothing) would match almost anywhere,
  // so the text is returned unchanged.
  if (pattern.size() < 2) return std::string(text);
  auto chars = chars_of(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    if (matches_at(chars, i, pattern)) {
      std::size_t after = i + pattern.size();
      // The match must end at a boundary: /home/bob redacts /home/bob/x and /home/bob: but not
      // /home/bobby.
      if (after == chars.size() || ends_home(chars[after].c)) {
        // The whole matched home becomes ~, so /home/bob/.config becomes ~/.config.
        out += "~";
        i = after;
        continue;
      }
    }
    out.append(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
    ++i;
  }
  return out;
}

// Reads two digits at `at`; none when they aren't digits.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Text that is too short gives none, with nothing read past its end.
  if (text.size() < at + count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = text[at + k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

// The zip format's date and time; 1980-01-01 00:00:00 when it can't hold it.
struct DosTime {
  std::uint16_t time = 0;
  // Day 1 in bits 0–4, month 1 in bits 5–8 and a year offset of 0: the zip format's earliest date.
  std::uint16_t date = (1 << 5) | 1;
};

DosTime dos_time(const Utc& t) {
  // The year field has 7 bits, so only 1980 to 2107 fit; any field out of range gives the default.
  bool fits = t.year >= 1980 && t.year <= 2107 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
              t.hour < 24 && t.minute < 60 && t.second < 60;
  if (!fits) return {};
  DosTime d;
  d.date = std::uint16_t(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  // Seconds are stored halved: 13:45:31 becomes (13<<11)|(45<<5)|15 = 28079, which reads back as
  // 13:45:30.
  d.time = std::uint16_t((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  return d;
}

struct Entry {
  std::string name;
  std::string content;
};

std::string zip_error_text(zip_error_t* error) {
  const char* s = zip_error_strerror(error);
  return s ? std::string(s) : std::string("unknown error");
}

// The whole zip in memory.
[[nodiscard]] std::expected<std::string, SupportError> build_zip(const std::vector<Entry>& entries, const Utc& time) {
  auto fail = [](std::string text) { return std::unexpected(SupportError{SupportError::Zip{std::move(text)}}); };
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer source that zip_close later fills with the archive.
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(source);
  // Frees the kept source on every return, the successful one included.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(source, &zip_source_free);

  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);

  DosTime dos = dos_time(time);
  for (const auto& entry : entries) {
    // The entries' bytes stay alive in `entries` until zip_close has run.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    // Names are flagged as UTF-8; a null data source skips zip_file_add and counts as a failure.
    zip_int64_t index = data ? zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      auto text = std::string(zip_strerror(archive));
      // zip_file_add doesn't take the source when it fails, so it is freed here; after success the
      // archive owns it.
      if (data) zip_source_free(data);
      zip_discard(archive);
      return fail(text);
    }
    // Every entry is deflated and stamped with the same DOS time from dos_time.
    if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, zip_uint64_t(index), dos.time, dos.date, 0) != 0) {
      auto text = std::string(zip_strerror(archive));
      zip_discard(archive);
      return fail(text);
    }
  }
  // Compression and writing happen here, into source.
  if (zip_close(archive) != 0) {
    auto text = std::string(zip_strerror(archive));
    zip_discard(archive);
    return fail(text);
  }

  // The source is reopened to read back the bytes that zip_close wrote.
  if (zip_source_open(source) != 0) return fail(zip_error_text(zip_source_error(source)));
  std::string bytes;
  std::array<char, 65536> buffer;
  while (true) {
    // Reads 64 KiB at a time until 0 marks the end; a negative count is a read error.
    zip_int64_t n = zip_source_read(source, buffer.data(), buffer.size());
    if (n < 0) {
      auto text = zip_error_text(zip_source_error(source));
      zip_source_close(source);
      return fail(text);
    }
    if (n == 0) break;
    bytes.append(buffer.data(), std::size_t(n));
  }
  zip_source_close(source);
  return bytes;
}

// Writes the bytes under the destination's name with ".part" appended, then
// renames that onto the destination; on failure the ".part" file goes.
[[nodiscard]] std::expected<void, SupportError> write_zip(const fs::path& destination, std::string_view bytes) {
  fs::path part = destination;
  part += ".part";
  // The error names the destination, not the .part file.
  if (auto written = agent::state_file::write_atomic(destination, bytes, 0644, part); !written) {
    return std::unexpected(SupportError{SupportError::Save{destination, written.error()}});
  }
  return {};
}

std::string entry_name(const fs::path& path) {
  // A path without a file name still gets an entry name inside the zip.
  if (!path.has_filename()) return "morvish-tray.log";
  return agent::text::path_text(path.filename());
}

std::string on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string rfc3339(agent::clock::System::time_point time) {
  time_t t = agent::clock::unix_seconds(time);
  struct tm tm {};
  // A time that gmtime_r can't convert gives the zip format's earliest date.
  if (!gmtime_r(&t, &tm)) return "1980-01-01T00:00:00Z";
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Utc Utc::of(agent::clock::System::time_point time) {
  // Reads the rfc3339 text back at fixed offsets; a field that isn't digits keeps Utc's default.
  std::string text = rfc3339(time);
  Utc utc;
  // Fixed places: YYYY-MM-DDTHH:MM:SSZ.
  if (auto v = digits(text, 0, 4)) utc.year = std::uint16_t(*v);
  if (auto v = digits(text, 5, 2)) utc.month = std::uint8_t(*v);
  if (auto v = digits(text, 8, 2)) utc.day = std::uint8_t(*v);
  if (auto v = digits(text, 11, 2)) utc.hour = std::uint8_t(*v);
  if (auto v = digits(text, 14, 2)) utc.minute = std::uint8_t(*v);
  if (auto v = digits(text, 17, 2)) utc.second = std::uint8_t(*v);
  return utc;
}

std::string SupportError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Read>) {
          return fmt::format("couldn't read {}: {}", e.name, agent::errors::system_text(e.error));
        } else if constexpr (std::is_same_v<T, Zip>) {
          return fmt::format("couldn't make the zip: {}", e.text);
        } else {
          return fmt::format("couldn't save {}: {}", agent::text::path_text(e.path),
                             agent::errors::system_text(e.error));
        }
      },
      kind());
}

std::string file_name(std::string_view version, const Utc& t) {
  // The name has minutes but no seconds: version 1.2.0 at 09:05 gives
  // Morvish-logs-1.2.0-<year><month><day>-0905.zip.
  return fmt::format("Morvish-logs-{}-{:04}{:02}{:02}-{:02}{:02}.zip", version, t.year, t.month, t.day, t.hour,
                     t.minute);
}

fs::path with_zip_extension(fs::path chosen) {
  std::string ext = chosen.extension().string();
  std::string lower;
  // Lowers ASCII letters only: logs.ZIP is kept, logs.txt becomes logs.txt.zip, and logs becomes
  // logs.zip.
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower != ".zip") chosen += ".zip";
  return chosen;
}

char32_t fold(char32_t c) {
  // Only ASCII letters fold, so other characters, accented ones included, must match exactly;
  // backslash folds to slash so Windows-style paths match.
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == U'\\') return U'/';
  return c;
}

std::string redact(std::string_view text, const std::optional<fs::path>& home) {
  // Account names are redacted first, then the home folder, both over the whole text.
  std::string out = redact_accounts(text);
  if (home) out = redact_home(out, *home);
  return out;
}

std::string about(const agent::service::Snapshot* snapshot, const menu::Context& context,
                  agent::clock::System::time_point time) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) { out += fmt::format("{}: {}\n", key, value); };
  line("Morvish", context.version);
  line("System", "macos x86_64");
  line("Saved", rfc3339(time));
  line("Settings window", context.window_unavailable ? "can't open (see the log)" : "can open");
  // No status means starting at login wasn't offered. needs_applications is checked before
  // problem, so a problem isn't shown while Morvish waits to be in Applications.
  if (!context.start_at_login) {
    line("Start at login", "not offered (a development run)");
  } else if (context.start_at_login->needs_applications) {
    line("Start at login", "waits until Morvish is in Applications");
  } else if (context.start_at_login->problem) {
    line("Start at login",
         fmt::format("{} (problem: {})", on_off(context.start_at_login->on), *context.start_at_login->problem));
  } else {
    line("Start at login", on_off(context.start_at_login->on));
  }
  // Without a snapshot, only the lines above are written.
  if (!snapshot) {
    line("State", "not known (Morvish hadn't started its uploader)");
    return out;
  }
  const auto& s = *snapshot;
  line("State", menu::log_line(s));
  if (auto* in = s.account.get_if<agent::service::Account::SignedIn>())
    line("Sign-in", in->checked ? "checked with the server" : "not checked yet");

  if (s.folder.not_found()) {
    line("Logs folder", "not found");
  } else {
    const auto* found = s.folder.found();
    // Unless found() gives a present value, the folder counts as chosen in Morvish.
    std::string how = found && *found ? fmt::format("found: {}", (*found)->display()) : "chosen in Morvish";
    bool logs = s.folder.is<agent::service::Folder::Logs>();
    line("Logs folder", fmt::format("{} ({}; {})", agent::text::path_text(*s.folder.path()), how,
                                    logs ? "with a combat log" : "no combat log yet"));
  }
  line("Morvish addon", s.addon ? s.addon->display() : std::string("no game folder to look in"));
  if (s.addon_offer != agent::service::AddonOffer::Offered) line("Morvish addon offer", "turned down");
  line("Tidy up old combat logs", on_off(s.archiving));
  line("Check the game's set-up", on_off(s.setup_check));
  if (s.character_data) {
    auto files = s.character_data->files;
    // The singular "account file" is used only for exactly one file.
    line("Share my character data",
         fmt::format("{} ({})", on_off(s.character_data->sharing_on()),
                     files == 1 ? std::string("1 account file") : fmt::format("{} account files", files)));
  }
  return out;
}

std::expected<void, SupportError> save(const fs::path& destination, const fs::path& log_file,
                                       std::string_view description, const std::optional<fs::path>& home,
                                       agent::clock::System::time_point time) {
  std::string files = "\nFiles:\n";
  std::vector<Entry> logs;
  // Without a log file (a log that writes nothing) both are "not there".
  std::vector<std::pair<fs::path, std::string>> logs_to_read;
  // An empty log_file means nothing is read, but both names are still listed.
  if (log_file.empty()) {
    logs_to_read = {{fs::path(), "morvish-tray.log"}, {fs::path(), "morvish-tray.log.1"}};
  } else {
    fs::path backup = logfile::rotated(log_file);
    logs_to_read = {{log_file, entry_name(log_file)}, {backup, entry_name(backup)}};
  }
  for (auto& [path, name] : logs_to_read) {
    // An empty path reads as a file that isn't there, not as an error.
    auto bytes = path.empty() ? std::optional<std::string>{} : agent::state_file::read_file(path);
    // A read error, as opposed to a missing file, ends the whole save.
    if (!bytes) return std::unexpected(SupportError{SupportError::Read{name, bytes.error()}});
    if (!*bytes) {
      files += fmt::format("- {}: not there\n", name);
      continue;
    }
    // Bytes that aren't UTF-8 are replaced before redacting; the listed size is that of the
    // redacted text, as stored in the zip.
    std::string content = redact(agent::text::lossy_utf8(**bytes), home);
    files += fmt::format("- {} ({})\n", name, menu::size(content.size()));
    logs.push_back({std::move(name), std::move(content)});
  }

  std::string about_text = std::string(description) + files +
                           "\nMorvish saved this zip on this computer and sent it nowhere. It holds no sign-in token, "
                           "device code, or upload pass, and no game account folder name; the home folder is "
                           "written ~.\n";
  std::vector<Entry> entries;
  // about.txt, description included, goes through redact like the logs, and it is the zip's first
  // entry.
  entries.push_back({"about.txt", redact(about_text, home)});
  for (auto& e : logs) entries.push_back(std::move(e));

  // One time serves both as every entry's DOS stamp and as the source of the Utc fields.
  auto zip = build_zip(entries, Utc::of(time));
  if (!zip) return std::unexpected(zip.error());
  return write_zip(destination, *zip);
}

}  // namespace tray::support
