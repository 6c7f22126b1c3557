/*
 * A screenless Ui backend. Native events are tasks queued under mutex_, and wait() runs them one
 * at a time on the loop's thread. Menus, items and status-bar items are kept in maps under
 * state_mutex_. Most menu and status calls append to a bounded operation log and echo a line of
 * text. Each dialog records itself and takes the next scripted answer; with hold_dialogs set, it
 * pumps a nested wait() until an answer arrives. Handlers and the loop link are copied under a
 * lock and called after it is released, so they may call back in without deadlock.
 */
#include "platform/headless.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "state_file.h"
#include "text.h"

namespace tray::platform {
namespace {

// The fallback covers a level value outside the three listed cases.
std::string level_name(MessageLevel level) {
  switch (level) {
    case MessageLevel::Info: return "information";
    case MessageLevel::Warning: return "warning";
    case MessageLevel::Error: return "error";
  }
  return "message";
}

// A Button answer shows its label in quotes, so label Retry echoes as "Retry".
std::string answer_text(const MessageAnswer& a) {
  switch (a.kind) {
    case MessageAnswer::Kind::Ok: return "OK";
    case MessageAnswer::Kind::Cancel: return "cancelled";
    case MessageAnswer::Kind::Yes: return "yes";
    case MessageAnswer::Kind::No: return "no";
    case MessageAnswer::Kind::Button: return fmt::format("\"{}\"", a.label);
  }
  return "?";
}

std::string path_or_cancel(const std::optional<std::filesystem::path>& p) {
  return p ? agent::text::path_text(*p) : std::string("cancelled");
}

// A multi-line dialog text must fit one echo line, so "a\r\nb" becomes "a  b" with two spaces.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// Strips only spaces, tabs and CRs from the ends; a newline stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Lines are numbered from 1, counting blank and comment lines, so an error names the script's own
// line. The first bad line fails the whole script, and any answers parsed before it are dropped.
// The word is the text before the first space, and rest is everything after that single space,
// untrimmed.
std::expected<std::vector<DialogAnswer>, std::string> parse_answers(std::string_view script) {
  std::vector<DialogAnswer> answers;
  std::size_t number = 0;
  while (!script.empty()) {
    auto end = script.find('\n');
    std::string_view line = script.substr(0, end);
    // With no LF left, this line takes the rest of the script; a trailing LF ends the loop with no
    // extra empty line.
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    ++number;
    // Only the line's end is trimmed of a CR; a path may begin or end with spaces.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The trim lets an indented comment such as "  # note" be skipped as well.
    if (trim(line).empty() || trim(line).front() == '#') continue;
    // "ok " gives an empty rest and is accepted, but "ok  " leaves a rest of " " and is rejected;
    // " ok" gives an empty word and is rejected.
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // The four plain answers take nothing after the word, and "button" needs a label.
    if (word == "ok" && rest.empty()) answers.emplace_back(MessageAnswer{MessageAnswer::Kind::Ok});
    else if (word == "cancel" && rest.empty()) answers.emplace_back(MessageAnswer{MessageAnswer::Kind::Cancel});
    else if (word == "yes" && rest.empty()) answers.emplace_back(MessageAnswer{MessageAnswer::Kind::Yes});
    else if (word == "no" && rest.empty()) answers.emplace_back(MessageAnswer{MessageAnswer::Kind::No});
    else if (word == "button" && !rest.empty()) answers.emplace_back(MessageAnswer::button(std::string(rest)));
    else if (word == "folder")
      answers.emplace_back(PickedFolder{rest.empty() ? std::nullopt : std::optional<std::filesystem::path>(rest)});
    else if (word == "save")
      answers.emplace_back(PickedSaveFile{rest.empty() ? std::nullopt : std::optional<std::filesystem::path>(rest)});
    else if (word == "files") {
      // rest splits on tabs, and empty fields are skipped, so "a\t\tb" gives a and b; a bare
      // "files" gives an empty list, which cancels.
      PickedFiles files;
      while (!rest.empty()) {
        auto tab = rest.find('\t');
        if (tab != 0) files.files.emplace_back(rest.substr(0, tab));
        rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
      }
      answers.emplace_back(std::move(files));
    } else {
      return std::unexpected(fmt::format("line {} of the answers isn't an answer: {}", number, line));
    }
  }
  return answers;
}

Headless::Headless() : Headless(Options{}) {}

Headless::Headless(Options options) : options_(std::move(options)) {
  // The scripted answers move into the answers_ queue, and the Options copy is emptied so the
  // answers live only in the queue.
  answers_.assign(std::make_move_iterator(options_.answers.begin()), std::make_move_iterator(options_.answers.end()));
  options_.answers.clear();
}

// An environment variable set to an empty string counts as unset. A read or parse failure of the
// answers file returns its message instead of options.
std::expected<Headless::Options, std::string> Headless::options_from_environment() {
  Options options;
  options.echo = [](const std::string& line) { std::fprintf(stderr, "morvish-tray (headless): %s\n", line.c_str()); };
  const char* file = std::getenv("MORVISH_HEADLESS_ANSWERS");
  if (file && *file) {
    auto text = agent::state_file::read_file(file);
    // Fails unless read_file yields text; the message keeps the file's name.
    if (!text || !*text) return std::unexpected(fmt::format("can't read the dialog answers in {}", file));
    auto answers = parse_answers(**text);
    if (!answers) return std::unexpected(answers.error());
    options.answers = std::move(*answers);
  }
  const char* clicks = std::getenv("MORVISH_HEADLESS_CLICKS");
  if (clicks && *clicks) options.clicks = std::filesystem::path(clicks);
  const char* page = std::getenv("MORVISH_HEADLESS_PAGE");
  if (page && *page) options.page = std::filesystem::path(page);
  return options;
}

// Each follower is made at most once, so a second call does nothing. Click lines are trimmed, and
// '#' lines and blank lines are dropped; each id then goes through click() and runs as a native
// event. Page lines lose only a trailing CR, and empty ones are skipped.
void Headless::start_following() {
  if (options_.clicks && !clicks_follower_) {
    echo(fmt::format("reading menu clicks from {}", agent::text::path_text(*options_.clicks)));
    clicks_follower_.emplace(*options_.clicks, "morvish-clicks", [this](std::string line) {
      std::string id(trim(line));
      if (!id.empty() && id.front() != '#') click(std::move(id));
    });
  }
  if (options_.page && !page_follower_) {
    echo(fmt::format("reading the page's messages from {}", agent::text::path_text(*options_.page)));
    page_follower_.emplace(*options_.page, "morvish-page", [this](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Posted from the page's own address, whichever window is open then.
      if (!line.empty()) post_page_message(std::move(line));
    });
  }
}

// ---- the pump -------------------------------------------------------------

void Headless::wait(std::optional<std::chrono::nanoseconds> timeout) {
  {
    // Sleeps until wake() or answer() sets woken_ or a task is queued; with a timeout it may
    // return with nothing ready.
    std::unique_lock lock(mutex_);
    auto ready = [&] { return woken_ || !natives_.empty(); };
    if (timeout) cv_.wait_for(lock, *timeout, ready);
    else cv_.wait(lock, ready);
    // Resetting woken_ under the lock makes the next wait sleep again. The tasks then run with
    // mutex_ released, so a task may queue more tasks, and those run in this same call.
    woken_ = false;
  }
  // One task at a time, so a task that opens a dialog leaves the rest to the
  // dialog's nested wait.
  while (auto task = next_native()) (*task)();
}

// The flag is set under the lock, so a waiter that checks its predicate cannot miss this wake-up.
void Headless::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

// The pop happens under the lock, but the task runs in the caller after the lock is released.
std::optional<std::function<void()>> Headless::next_native() {
  std::lock_guard lock(mutex_);
  if (natives_.empty()) return std::nullopt;
  auto task = std::move(natives_.front());
  natives_.pop_front();
  return task;
}

// notify_all reaches a nested dialog wait as well as the loop's own wait.
void Headless::run_native(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    natives_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// The id is looked up when the task runs, not when it is queued, so the click sees the menu as it
// is then. Only the menu of the current status item is searched.
void Headless::click(std::string id) {
  run_native([this, id = std::move(id)] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(state_mutex_);
      const Status* status = current_status();
      auto found = status ? find_in(menus_[status->menu.id], id) : std::nullopt;
      if (!found) {
        echo(fmt::format("no menu item \"{}\" to click", id));
        return;
      }
      Node& node = items_[*found];
      // Disabled items, separators and submenus take the click silently; only a missing id is
      // echoed.
      if (!node.spec.enabled || node.spec.kind == ItemKind::Separator || node.spec.kind == ItemKind::Submenu) return;
      // A native check item marks itself before it reports the click.
      if (node.spec.kind == ItemKind::Check) node.spec.checked = !node.spec.checked;
      echo(fmt::format("clicked \"{}\"", node.spec.text));
      // The handler is copied here and called after state_mutex_ is released, so it can change
      // menus, which takes that lock again.
      handler = click_handler_;
    }
    if (handler) handler(id);
  });
}

void Headless::end_application() {
  // The link is copied under the lock and ending() is called outside it, for the same reason as
  // the click handler.
  run_native([this] {
    LoopLink link;
    {
      std::lock_guard lock(state_mutex_);
      link = link_;
    }
    echo("the system ends the application");
    link.ending();
  });
}

// Setting woken_ lets a dialog held in next_answer's wait return and look at the queue again.
void Headless::answer(DialogAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    woken_ = true;
  }
  cv_.notify_all();
}

// Without hold_dialogs, an empty queue returns at once and the dialog keeps its default. With it,
// the call pumps wait(), which also runs native events, so a task there may open a further, nested
// dialog.
std::optional<DialogAnswer> Headless::next_answer() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
      }
      if (!options_.hold_dialogs) return std::nullopt;
    }
    // The dialog's own wait: native events run, the loop's handler doesn't.
    wait(std::nullopt);
  }
}

void Headless::echo(const std::string& line) const {
  if (options_.echo) options_.echo(line);
}

// ---- menus ------------------------------------------------------------------

namespace {

// Appends to a history that keeps only its latest entries.
template <typename T>
void keep(std::deque<T>& history, T entry) {
  // With history_limit at 4096, the 4097th entry pushes out the oldest one.
  history.push_back(std::move(entry));
  if (history.size() > Headless::history_limit) history.pop_front();
}

}  // namespace

// Callers hold state_mutex_.
void Headless::log(Op op, std::string detail) { keep(operations_, Operation{op, std::move(detail)}); }

// An unknown item prints by number, for example #7.
std::string Headless::item_name(std::uint64_t item) const {
  auto it = items_.find(item);
  return it == items_.end() ? fmt::format("#{}", item) : fmt::format("\"{}\"", it->second.spec.text);
}

void Headless::do_set_accessory_app() {
  std::lock_guard lock(state_mutex_);
  log(Op::AccessorySet, "");
}

std::expected<IconImage, std::string> Headless::do_make_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                             std::uint32_t height) {
  // The product is computed in 64 bits so large sizes cannot wrap; a 2 x 3 icon needs exactly 24
  // bytes.
  std::uint64_t expected = std::uint64_t(width) * height * 4;
  if (width == 0 || height == 0 || rgba.size() != expected)
    return std::unexpected(
        fmt::format("the icon's {} bytes don't make {} x {} RGBA pixels", rgba.size(), width, height));
  return IconImage{std::move(rgba), width, height};
}

NativeMenu Headless::do_create_menu() {
  std::lock_guard lock(state_mutex_);
  // One counter numbers menus, items and status items, so their ids never collide.
  NativeMenu menu{next_id_++};
  // operator[] creates the menu's empty item list.
  menus_[menu.id];
  log(Op::MenuCreated, fmt::format("#{}", menu.id));
  return menu;
}

NativeItem Headless::do_create_item(const ItemSpec& spec) {
  std::lock_guard lock(state_mutex_);
  NativeItem item{next_id_++};
  // native_id is the spec's text id, or "native-<n>" when there is none. The node starts
  // unattached.
  Node node{spec, spec.id.value_or(fmt::format("native-{}", item.id)), {}, false};
  // A separator always takes the generated id, even when its spec gives one.
  if (spec.kind == ItemKind::Separator) node.native_id = fmt::format("native-{}", item.id);
  items_[item.id] = std::move(node);
  log(Op::ItemCreated, fmt::format("\"{}\"", spec.text));
  return item;
}

std::expected<void, std::string> Headless::do_append(NativeMenu menu, NativeItem item) {
  std::lock_guard lock(state_mutex_);
  auto m = menus_.find(menu.id);
  auto i = items_.find(item.id);
  if (m == menus_.end() || i == items_.end()) return std::unexpected(std::string("no such menu or item"));
  // An item joins at most one menu, because attached is never cleared once set.
  if (i->second.attached) return std::unexpected(std::string("the item is in a menu already"));
  i->second.attached = true;
  m->second.push_back(item.id);
  log(Op::ItemAppended, item_name(item.id));
  return {};
}

std::expected<void, std::string> Headless::do_append(NativeItem submenu, NativeItem item) {
  std::lock_guard lock(state_mutex_);
  auto s = items_.find(submenu.id);
  auto i = items_.find(item.id);
  // The target must be an existing Submenu item.
  if (s == items_.end() || i == items_.end() || s->second.spec.kind != ItemKind::Submenu)
    return std::unexpected(std::string("no such submenu or item"));
  // An item cannot be appended to itself.
  if (i->second.attached || submenu == item) return std::unexpected(std::string("the item is in a menu already"));
  i->second.attached = true;
  s->second.children.push_back(item.id);
  log(Op::ItemAppended, item_name(item.id));
  return {};
}

// An unknown item is ignored and not logged. A known one is always logged but echoed only when its
// text changes; the two setters below follow the same pattern.
void Headless::do_set_text(NativeItem item, const std::string& text) {
  std::lock_guard lock(state_mutex_);
  auto it = items_.find(item.id);
  if (it == items_.end()) return;
  log(Op::TextSet, fmt::format("\"{}\"", text));
  if (it->second.spec.text != text) echo(fmt::format("menu item \"{}\" now reads \"{}\"", it->second.spec.text, text));
  it->second.spec.text = text;
}

void Headless::do_set_enabled(NativeItem item, bool enabled) {
  std::lock_guard lock(state_mutex_);
  auto it = items_.find(item.id);
  if (it == items_.end()) return;
  log(Op::EnabledSet, fmt::format("{} {}", item_name(item.id), enabled));
  if (it->second.spec.enabled != enabled)
    echo(fmt::format("menu item \"{}\" {}", it->second.spec.text, enabled ? "enabled" : "disabled"));
  it->second.spec.enabled = enabled;
}

void Headless::do_set_checked(NativeItem item, bool checked) {
  std::lock_guard lock(state_mutex_);
  auto it = items_.find(item.id);
  if (it == items_.end()) return;
  log(Op::CheckedSet, fmt::format("{} {}", item_name(item.id), checked));
  if (it->second.spec.checked != checked)
    echo(fmt::format("menu item \"{}\" {}", it->second.spec.text, checked ? "checked" : "unchecked"));
  it->second.spec.checked = checked;
}

void Headless::do_set_menu_click_handler(std::function<void(const std::string& id)> handler) {
  std::lock_guard lock(state_mutex_);
  click_handler_ = std::move(handler);
}

ShownItem Headless::shown(std::uint64_t item) const {
  // at() requires every child id still to be in items_; the result copies the whole subtree.
  const Node& node = items_.at(item);
  ShownItem s{node.spec.kind, node.spec.text, node.spec.enabled, node.spec.checked, node.native_id, {}, item};
  for (auto child : node.children) s.children.push_back(shown(child));
  return s;
}

std::vector<ShownItem> Headless::shown_menu(NativeMenu menu) const {
  std::vector<ShownItem> out;
  auto it = menus_.find(menu.id);
  // An unknown menu shows as an empty list.
  if (it == menus_.end()) return out;
  for (auto item : it->second) out.push_back(shown(item));
  return out;
}

// Depth-first, in menu order, and the first match wins. Submenus are searched into but never match
// themselves, and neither do separators.
std::optional<std::uint64_t> Headless::find_in(const std::vector<std::uint64_t>& items, const std::string& id) const {
  for (auto item : items) {
    const Node& node = items_.at(item);
    if (node.spec.kind != ItemKind::Separator && node.spec.kind != ItemKind::Submenu && node.native_id == id)
      return item;
    if (auto found = find_in(node.children, id)) return found;
  }
  return std::nullopt;
}

void Headless::drop_item(std::uint64_t item) {
  auto it = items_.find(item);
  if (it == items_.end()) return;
  // The children are moved out before the erase destroys the node, then dropped recursively.
  auto children = std::move(it->second.children);
  items_.erase(it);
  for (auto child : children) drop_item(child);
}

void Headless::drop_menu(NativeMenu menu) {
  auto it = menus_.find(menu.id);
  if (it == menus_.end()) return;
  // The menu's items are taken out before the erase, so the recursion does not read an erased
  // entry.
  auto items = std::move(it->second);
  menus_.erase(it);
  for (auto item : items) drop_item(item);
}

// The last status item made is the one on show.
const Headless::Status* Headless::current_status() const { return statuses_.empty() ? nullptr : &statuses_.back(); }

namespace {

// A check item prints like "  [x] Pause (off)", and a submenu's children indent four more spaces.
void print_menu(const std::vector<ShownItem>& items, const std::string& indent,
                const std::function<void(const std::string&)>& out) {
  for (const auto& item : items) {
    switch (item.kind) {
      case ItemKind::Separator: out(indent + "  ----"); break;
      case ItemKind::Check:
        out(fmt::format("{}  [{}] {}{}", indent, item.checked ? "x" : " ", item.text, item.enabled ? "" : " (off)"));
        break;
      case ItemKind::Submenu:
        out(fmt::format("{}  {} >", indent, item.text));
        print_menu(item.children, indent + "    ", out);
        break;
      case ItemKind::Plain: out(fmt::format("{}  {}{}", indent, item.text, item.enabled ? "" : " (off)")); break;
    }
  }
}

}  // namespace

std::expected<StatusItem, std::string> Headless::do_create_status_item(const StatusItemSpec& spec) {
  std::lock_guard lock(state_mutex_);
  // The menu must already exist and the icon must have pixels. A new item goes to the end of
  // statuses_ and so becomes the one on show.
  if (!menus_.contains(spec.menu.id)) return std::unexpected(std::string("no such menu"));
  if (spec.icon.rgba.empty()) return std::unexpected(std::string("the status-bar item has no icon"));
  Status status{next_id_++, spec.menu, spec.icon, spec.icon_is_template, spec.tooltip};
  statuses_.push_back(status);
  log(Op::StatusItemCreated, fmt::format("\"{}\"", spec.tooltip));
  echo(fmt::format("status-bar item \"{}\" with its menu:", spec.tooltip));
  if (options_.echo) print_menu(shown_menu(spec.menu), "", options_.echo);
  return StatusItem(this, status.id);
}

void Headless::do_status_set_menu(std::uint64_t item, NativeMenu menu) {
  std::lock_guard lock(state_mutex_);
  for (auto& s : statuses_) {
    if (s.id != item) continue;
    // A replaced menu is dropped with all its items; setting the same menu again only reprints it.
    if (s.menu != menu) drop_menu(s.menu);
    s.menu = menu;
    log(Op::StatusMenuSet, fmt::format("#{}", menu.id));
    echo("the menu now:");
    if (options_.echo) print_menu(shown_menu(menu), "", options_.echo);
  }
}

std::expected<void, std::string> Headless::do_status_set_icon(std::uint64_t item, const IconImage& icon,
                                                              bool as_template) {
  std::lock_guard lock(state_mutex_);
  for (auto& s : statuses_) {
    if (s.id != item) continue;
    // The check comes only after the item is found, so a gone item reports "gone" even when the
    // icon is empty.
    if (icon.rgba.empty()) return std::unexpected(std::string("an empty icon"));
    s.icon = icon;
    s.icon_is_template = as_template;
    log(Op::StatusIconSet, "");
    echo("the icon changed");
    return {};
  }
  return std::unexpected(std::string("the status-bar item is gone"));
}

void Headless::do_status_set_tooltip(std::uint64_t item, const std::string& text) {
  std::lock_guard lock(state_mutex_);
  for (auto& s : statuses_) {
    if (s.id != item) continue;
    s.tooltip = text;
    log(Op::StatusTooltipSet, fmt::format("\"{}\"", text));
    echo(fmt::format("tooltip \"{}\"", text));
  }
}

void Headless::do_status_remove(std::uint64_t item) {
  std::lock_guard lock(state_mutex_);
  for (auto it = statuses_.begin(); it != statuses_.end(); ++it) {
    if (it->id != item) continue;
    // The item's menu and its items are dropped, and the status item made before it, if any, is on
    // show again.
    drop_menu(it->menu);
    statuses_.erase(it);
    log(Op::StatusItemRemoved, "");
    echo("the status-bar item is gone");
    return;
  }
}

// ---- dialogs ----------------------------------------------------------------

MessageAnswer Headless::do_show_message(const MessageDialog& dialog) {
  {
    std::lock_guard lock(state_mutex_);
    // The record is taken under state_mutex_, which is released before next_answer, since that may
    // run tasks that need the lock.
    keep(dialogs_, ShownDialog(dialog));
  }
  echo(fmt::format("{} dialog \"{}\": {}", level_name(dialog.level), dialog.title, one_line(dialog.text)));
  // The default is Cancel for more than one button, else OK.
  MessageAnswer answer{dialog.buttons.size() > 1 ? MessageAnswer::Kind::Cancel : MessageAnswer::Kind::Ok};
  if (auto a = next_answer()) {
    // An answer of the wrong kind is still used up, and the default stands.
    if (auto* m = std::get_if<MessageAnswer>(&*a)) answer = *m;
    else echo("the scripted answer isn't for a message: dismissed");
  }
  echo(fmt::format("  answered {}", answer_text(answer)));
  return answer;
}

std::optional<std::filesystem::path> Headless::do_pick_folder(const FolderDialog& dialog) {
  {
    std::lock_guard lock(state_mutex_);
    keep(dialogs_, ShownDialog(dialog));
  }
  echo(fmt::format("folder dialog \"{}\"", dialog.title));
  // With no matching answer, picked stays empty, which means cancel.
  std::optional<std::filesystem::path> picked;
  if (auto a = next_answer()) {
    if (auto* f = std::get_if<PickedFolder>(&*a)) picked = f->folder;
    else echo("the scripted answer isn't for a folder dialog: cancelled");
  }
  echo(fmt::format("  answered {}", path_or_cancel(picked)));
  return picked;
}

std::optional<std::filesystem::path> Headless::do_pick_save_file(const SaveDialog& dialog) {
  {
    std::lock_guard lock(state_mutex_);
    keep(dialogs_, ShownDialog(dialog));
  }
  echo(fmt::format("save dialog \"{}\" for \"{}\"", dialog.title, dialog.file_name));
  std::optional<std::filesystem::path> picked;
  if (auto a = next_answer()) {
    if (auto* f = std::get_if<PickedSaveFile>(&*a)) picked = f->file;
    else echo("the scripted answer isn't for a save dialog: cancelled");
  }
  echo(fmt::format("  answered {}", path_or_cancel(picked)));
  return picked;
}

std::vector<std::filesystem::path> Headless::do_pick_files(const OpenFilesDialog& dialog) {
  {
    std::lock_guard lock(state_mutex_);
    keep(dialogs_, ShownDialog(dialog));
  }
  echo(fmt::format("files dialog \"{}\"", dialog.title));
  // An empty list is how a cancelled files dialog answers.
  std::vector<std::filesystem::path> picked;
  if (auto a = next_answer()) {
    if (auto* f = std::get_if<PickedFiles>(&*a)) picked = f->files;
    else echo("the scripted answer isn't for a files dialog: cancelled");
  }
  echo(picked.empty() ? std::string("  answered cancelled") : fmt::format("  answered {} file(s)", picked.size()));
  return picked;
}

std::expected<void, std::string> Headless::do_set_app_menu(const std::vector<AppSubmenu>& submenus) {
  std::lock_guard lock(state_mutex_);
  // The whole app menu is replaced and logged, and the call never fails.
  app_menu_ = submenus;
  log(Op::AppMenuSet, "");
  return {};
}

void Headless::do_attach(LoopLink link) {
  std::lock_guard lock(state_mutex_);
  // end_application copies this link later and calls its ending().
  link_ = std::move(link);
}

// ---- inspection ---------------------------------------------------------------

std::optional<ShownStatus> Headless::status() const {
  std::lock_guard lock(state_mutex_);
  const Status* s = current_status();
  if (!s) return std::nullopt;
  return ShownStatus{shown_menu(s->menu), s->icon, s->icon_is_template, s->tooltip};
}

std::vector<Operation> Headless::operations() const {
  std::lock_guard lock(state_mutex_);
  // These getters copy under state_mutex_, so callers get a snapshot that other threads cannot
  // change.
  return {operations_.begin(), operations_.end()};
}

std::size_t Headless::count(Op op) const {
  std::lock_guard lock(state_mutex_);
  std::size_t n = 0;
  // Each matching entry adds 1; only entries still inside the history limit are counted.
  for (const auto& o : operations_) n += o.op == op;
  return n;
}

void Headless::clear_operations() {
  std::lock_guard lock(state_mutex_);
  operations_.clear();
}

std::vector<ShownDialog> Headless::dialogs() const {
  std::lock_guard lock(state_mutex_);
  return {dialogs_.begin(), dialogs_.end()};
}

std::optional<std::vector<AppSubmenu>> Headless::app_menu() const {
  std::lock_guard lock(state_mutex_);
  return app_menu_;
}

}  // namespace tray::platform
