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
  static const char* const local[] = {"ext4",    "xfs",  "btrfs", "f2fs", "tmpfs", "ramfs",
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

// ---- one file ----------------------------------------------------------------

namespace {

// Entries made, written, closed after writing, renamed or removed, and the
// folder's own end.
constexpr std::uint32_t file_events = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// An event file that a stop request makes readable.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  // A full counter already wakes the waiter: the write's answer changes
  // nothing.
  void wake() const {
    const std::uint64_t one = 1;
    while (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

int poll_timeout(std::optional<std::chrono::milliseconds> wait) {
  if (!wait) return -1;
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait->count(), 0, 24 * 3600 * 1000));
}

}  // namespace

struct FileWait::Impl {
  std::string name;
  std::chrono::milliseconds look_every{};
  Inotify inotify;
  Watched watched;
  bool watching = false;
  Waker waker;

  void start() { watching = events_available(watched.folder) && inotify.add(watched, file_events); }

  // The events queued: whether one concerns the file; a watch that was lost
  // is dropped.
  bool drain() {
    bool changed = false;
    bool lost = false;
    const bool read = inotify.drain([&](int wd, std::uint32_t mask, std::string_view entry) {
      if (mask & IN_Q_OVERFLOW) changed = true;
      if (wd != watched.wd) return;
      if (mask & lost_events) lost = changed = true;
      if (entry == name) changed = true;
    });
    if (!read || lost || !still_there(watched)) {
      inotify.remove(watched);
      watching = false;
      changed = true;
    }
    return changed;
  }
};

FileWait::FileWait(std::filesystem::path file, std::chrono::milliseconds look_every) : impl_(std::make_unique<Impl>()) {
  impl_->name = file.filename().native();
  impl_->look_every = look_every;
  impl_->watched.folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  impl_->start();
}

FileWait::~FileWait() = default;

bool FileWait::watching() const { return impl_->watching; }

bool FileWait::wait(std::stop_token stop, std::optional<std::chrono::milliseconds> at_most) {
  Impl& w = *impl_;
  std::stop_callback wake_on_stop(stop, [&w] { w.waker.wake(); });
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.stop_requested()) return false;
    if (w.watching && w.drain()) return true;
    std::optional<std::chrono::milliseconds> left;
    if (at_most) {
      left = *at_most - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left->count() <= 0) return false;
    }
    // Without events the caller looks every interval.
    const bool looking = !w.watching;
    const bool look_due = looking && (!left || w.look_every <= *left);
    if (looking) left = left ? std::min(*left, w.look_every) : w.look_every;
    pollfd fds[2] = {{w.waker.fd(), POLLIN, 0}, {w.watching ? w.inotify.fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_timeout(left));
    if (n < 0 && errno != EINTR) {
      // No way to wait for events: look after the interval, as without them.
      w.inotify.remove(w.watched);
      w.watching = false;
      return true;
    }
    if (stop.stop_requested()) return false;
    if (n == 0 && look_due) {
      // The watch may start now that the folder is there.
      w.start();
      return true;
    }
  }
}

void refuse_watches(const std::filesystem::path& folder, bool refuse) {
  std::lock_guard lock(refusal_mutex());
  auto& list = refusals();
  std::erase_if(list, [&](const auto& f) { return paths::same(f, folder); });
  if (refuse) list.push_back(folder);
}

}  // namespace agent::folder_watch
