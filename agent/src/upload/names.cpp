/*
 * Keeps a JSON list of uploads, each a session, a file key as 16 hex digits, the name used and an
 * optional stored number, in a private state file. A Names object reads the list once when built,
 * writes a new name at once, leaves stored changes to keep_if_due, and writes any pending change
 * when destroyed or replaced by a move. Reading is all or nothing: a missing, unreadable,
 * duplicated or malformed file gives an empty list. A failed write is told once as a notice until
 * a write succeeds.
 */
#include "upload/names.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "json_io.h"
#include "state_file.h"
#include "text.h"

namespace agent::upload {
namespace {

using json_io::Json;

// An entry that fails these checks, including a stored value get_u64_saturated can't read, makes
// parse_names reject the whole file.
std::optional<Named> read_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto session = json_io::get_string(element, "session");
  auto file = json_io::get_string(element, "file");
  auto name = json_io::get_string(element, "name");
  if (!session || !file || !name) return std::nullopt;
  Named entry{std::move(*session), std::move(*file), std::move(*name), std::nullopt};
  auto it = element.find("stored");
  if (it != element.end() && !it->is_null()) {
    auto stored = json_io::get_u64_saturated(element, "stored");
    if (!stored) return std::nullopt;
    entry.stored = *stored;
  }
  return entry;
}

// Whether a repeated member (a JSON pointer) is one the reading rules read:
// "/uploads", or "/uploads/{n}/" and one of an entry's keys. Other keys are
// ignored, so their repeats are too.
bool read_key_repeated(std::string_view pointer) {
  // "/uploads/3/name" counts; "/uploads/3/extra", "/uploads/x/name" and "/uploads//name" don't.
  if (pointer == "/uploads") return true;
  constexpr std::string_view list = "/uploads/";
  if (!pointer.starts_with(list)) return false;
  pointer.remove_prefix(list.size());
  const auto slash = pointer.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  if (pointer.substr(0, slash).find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view key = pointer.substr(slash + 1);
  return key == "session" || key == "file" || key == "name" || key == "stored";
}

std::optional<NamesFile> parse_names(std::string_view text) {
  auto parsed = json_io::parse(text);
  if (!parsed) return std::nullopt;
  if (std::any_of(parsed->duplicates.begin(), parsed->duplicates.end(), read_key_repeated)) return std::nullopt;
  const Json* root = &parsed->value;
  if (!root->is_object()) return std::nullopt;
  auto uploads = root->find("uploads");
  if (uploads == root->end() || !uploads->is_array()) return std::nullopt;
  NamesFile names;
  names.uploads.reserve(uploads->size());
  for (const Json& element : *uploads) {
    auto entry = read_entry(element);
    if (!entry) return std::nullopt;
    names.uploads.push_back(std::move(*entry));
  }
  return names;
}

}  // namespace

// 255 becomes "00000000000000ff"; read_key reads it back.
std::string key_text(std::uint64_t key) { return fmt::format("{:016x}", key); }

std::optional<std::uint64_t> read_key(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Another shift would overflow here, so a 17th significant digit fails, while leading zeros
    // past 16 digits still pass.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

NamesFile read_names(const std::filesystem::path& path) {
  auto text = state_file::read_text(path);
  // A missing file, a read error, invalid UTF-8, a file over state_cap and bad JSON all give the
  // same empty list.
  if (!text || !*text) return {};
  return parse_names(**text).value_or(NamesFile{});
}

std::expected<std::string, std::string> names_text(const NamesFile& names) {
  Json uploads = Json::array();
  for (const Named& entry : names.uploads) {
    Json element = Json::object();
    element["session"] = entry.session;
    element["file"] = entry.file;
    element["name"] = entry.name;
    // No stored value means no key at all, which read_entry reads back as none.
    if (entry.stored) element["stored"] = *entry.stored;
    uploads.push_back(std::move(element));
  }
  Json root = Json::object();
  root["uploads"] = std::move(uploads);
  return json_io::dump_pretty(root);
}

std::vector<KeyStored> fully_stored(const std::filesystem::path& path) {
  std::vector<KeyStored> out;
  for (const Named& entry : read_names(path).uploads) {
    if (!entry.stored) continue;
    // A file that isn't hex is skipped; a key appears once for each entry with a stored value.
    if (auto key = read_key(entry.file)) out.push_back({*key, *entry.stored});
  }
  return out;
}

Names::Names(std::optional<std::filesystem::path> file, const clock::Clock& clock)
    : file_(std::move(file)), clock_(&clock) {
  if (file_) list_ = read_names(*file_);
}

Names::~Names() { keep_on_drop(); }

Names::Names(Names&& other) noexcept
    : file_(std::move(other.file_)),
      clock_(other.clock_),
      list_(std::move(other.list_)),
      changed_(other.changed_),
      warned_(other.warned_),
      last_write_(other.last_write_) {
  // The source's destructor then has nothing to write.
  other.file_.reset();
  other.changed_ = false;
}

Names& Names::operator=(Names&& other) noexcept {
  if (this != &other) {
    // Pending changes go to this object's own file before it takes the other's.
    keep_on_drop();
    file_ = std::move(other.file_);
    clock_ = other.clock_;
    list_ = std::move(other.list_);
    changed_ = other.changed_;
    warned_ = other.warned_;
    last_write_ = other.last_write_;
    other.file_.reset();
    other.changed_ = false;
  }
  return *this;
}

void Names::keep_on_drop() {
  if (!changed_) return;
  std::vector<Notice> discarded;
  try {
    keep(discarded);
  } catch (...) {
    // Dropping never throws; the entries were only a convenience.
  }
}

std::optional<std::string> Names::name_of(std::string_view session, std::uint64_t key) const {
  std::string file = key_text(key);
  // Searching from the back, so the most recently noted name for this session and key wins.
  for (auto it = list_.uploads.rbegin(); it != list_.uploads.rend(); ++it) {
    if (it->session == session && it->file == file) return it->name;
  }
  return std::nullopt;
}

void Names::note(std::string_view session, std::uint64_t key, std::string_view name, std::vector<Notice>& notices) {
  std::string file = key_text(key);
  bool known = std::any_of(list_.uploads.begin(), list_.uploads.end(),
                           [&](const Named& e) { return e.session == session && e.file == file && e.name == name; });
  // Repeating an identical note neither grows the list nor writes the file.
  if (known) return;
  list_.uploads.push_back(Named{std::string(session), std::move(file), std::string(name), std::nullopt});
  // Past max_names the oldest entries, at the front, are dropped.
  if (list_.uploads.size() > max_names) {
    list_.uploads.erase(list_.uploads.begin(),
                        list_.uploads.begin() + static_cast<std::ptrdiff_t>(list_.uploads.size() - max_names));
  }
  changed_ = true;
  keep(notices);
}

void Names::set_stored_of(std::string_view session, std::uint64_t key, std::string_view name,
                          std::optional<std::uint64_t> stored) {
  std::string file = key_text(key);
  // Setting changes only the latest entry with this session, key and name, marks a change only
  // when the value differs, and waits for keep_if_due to write; with no match nothing changes.
  if (stored) {
    for (auto it = list_.uploads.rbegin(); it != list_.uploads.rend(); ++it) {
      if (it->session == session && it->file == file && it->name == name) {
        if (it->stored != stored) {
          it->stored = stored;
          changed_ = true;
        }
        return;
      }
    }
    return;
  }
  bool cleared = false;
  // Clearing ignores session and name: every entry for this key loses its stored value.
  for (Named& entry : list_.uploads) {
    if (entry.file == file && entry.stored) {
      entry.stored.reset();
      cleared = true;
    }
  }
  if (cleared) {
    changed_ = true;
    // With no last write, due is true at once, so the next keep_if_due writes without waiting for
    // write_interval.
    last_write_.reset();
  }
}

void Names::keep(std::vector<Notice>& notices) {
  // Marked and stamped before writing, so a failed write isn't retried until something changes
  // again.
  changed_ = false;
  last_write_ = clock_->monotonic();
  if (!file_) return;

  auto report = [&](const std::string& error) {
    // warned_ stays set until a write succeeds, so a run of failures is told once.
    if (warned_) return;
    warned_ = true;
    notices.emplace_back(Notice::Info{fmt::format(
        "couldn't keep {} ({}): a log renamed later may go up again after a restart", text::path_text(*file_), error)});
  };

  auto text = names_text(list_);
  if (!text) return report(text.error());
  std::filesystem::path folder = file_->parent_path();
  // An empty parent is the current folder, which needs nothing made.
  if (!folder.empty()) {
    if (auto made = state_file::create_private_dir(folder); !made) return report(errors::system_text(made.error()));
  }
  if (auto written = state_file::write_atomic(*file_, *text); !written) {
    return report(errors::system_text(written.error()));
  }
  warned_ = false;
}

bool Names::due() const {
  if (!changed_) return false;
  return !last_write_ || clock_->monotonic() - *last_write_ >= write_interval;
}

void Names::keep_if_due(std::vector<Notice>& notices) {
  if (due()) keep(notices);
}

}  // namespace agent::upload
