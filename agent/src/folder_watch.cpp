// The Linux backend: inotify, on local file systems only (on a network
// volume it would miss what other computers do).
#include "folder_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "platform.h"

namespace agent::folder_watch {
namespace {

// Entries created, removed or renamed, and the folder's own end.
constexpr std::uint32_t entry_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After these the watch no longer watches the folder the path names.
constexpr std::uint32_t lost_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::mutex& refusal_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::filesystem::path>& refusals() {
  static std::vector<std::filesystem::path> list;
  return list;
}

// Volumes whose changes all pass through this computer's kernel.
bool events_available(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(refusal_mutex());
    for (const auto& refused : refusals()) {
      if (paths::starts_with(folder, refused)) return false;
    }
  }
  auto type = platform::file_system_type(folder);
  if (!type) return false;
  static const char* const local[] = {"ext4", "xfs",  "btrfs", "f2fs", "tmpfs", "ramfs",
                                      "overlay", "vfat", "exfat", "ntfs", "zfs"};
  return std::any_of(std::begin(local), std::end(local), [&](const char* t) { return *type == t; });
}

std::optional<std::pair<dev_t, ino_t>> folder_id(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// One watched folder of an inotify instance.
struct Watched {
  std::filesystem::path folder;
  int wd = -1;
  std::pair<dev_t, ino_t> id{};
};

// An inotify instance, opened non-blocking on first use.
class Inotify {
 public:
  Inotify() = default;
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // Watches the folder the path names, checked to be the same folder before
  // and after, so that a folder swapped in between isn't taken for it.
  bool add(Watched& watched, std::uint32_t mask) {
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    auto before = folder_id(watched.folder);
    if (!before) return false;
    const int wd = ::inotify_add_watch(fd_, watched.folder.c_str(), mask);
    if (wd < 0) return false;
    if (folder_id(watched.folder) != before) {
      ::inotify_rm_watch(fd_, wd);
      return false;
    }
    watched.wd = wd;
    watched.id = *before;
    return true;
  }

  void remove(Watched& watched) {
    if (watched.wd >= 0 && fd_ >= 0) ::inotify_rm_watch(fd_, watched.wd);
    watched.wd = -1;
  }

  // Hands every queued event to the function (watch descriptor, mask, the
  // entry's name or empty); false when the instance can't be read.
  template <class F>
  bool drain(F&& on_event) {
    alignas(inotify_event) std::array<char, 16 * 1024> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        on_event(event->wd, event->mask, name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

// Still the folder that was watched at its path.
bool still_there(const Watched& watched) { return folder_id(watched.folder) == watched.id; }

}  // namespace

// ---- the entries of one folder ------------------------------------------------

struct Watch::Impl {
  Inotify inotify;
  Watched watched;
  bool watching = false;
  bool first_done = false;

  void start() { watching = events_available(watched.folder) && inotify.add(watched, entry_events); }
};

Watch::Watch(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->watched.folder = std::move(folder);
  impl_->start();
}

Watch::~Watch() = default;
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;

const std::filesystem::path& Watch::folder() const { return impl_->watched.folder; }

bool Watch::watching() const { return impl_->watching; }

bool Watch::changed() {
  Impl& w = *impl_;
  // The first answer covers the time since the watch was made: the caller
  // has no listing yet.
  bool changed = !w.first_done;
  w.first_done = true;
  if (w.watching) {
    bool lost = false;
    const bool read = w.inotify.drain([&](int wd, std::uint32_t mask, std::string_view) {
      if (mask & IN_Q_OVERFLOW) changed = true;  // events were dropped: anything may have happened
      if (wd != w.watched.wd) return;
      changed = true;
      if (mask & lost_events) lost = true;
    });
    if (!read || lost || !still_there(w.watched)) {
      w.inotify.remove(w.watched);
      w.watching = false;
    }
  }
  if (!w.watching) {
    w.start();
    return true;
  }
  return changed;
}

void refuse_watches(const std::filesystem::path& folder, bool refuse) {
  std::lock_guard lock(refusal_mutex());
  auto& list = refusals();
  std::erase_if(list, [&](const auto& f) { return paths::same(f, folder); });
  if (refuse) list.push_back(folder);
}

}  // namespace agent::folder_watch
