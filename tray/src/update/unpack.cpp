/*
 * Unpacks an in-memory update package into the staging folder. unpack opens the staging folder as
 * a descriptor and reads the bytes with libarchive, accepting gzip over tar only, then passes each
 * header to an Unpacker. The Unpacker turns the entry's name into components with entry_path and
 * opens or makes the parent folders one component at a time below that descriptor. It then creates
 * the folder, file or link there. Folder permission bits and times are only collected while
 * entries arrive; finish_folders applies them once, after the last entry. The first refusal stops
 * the whole unpack with a text naming the entry.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "text.h"

namespace tray::update::install {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

// Owns one descriptor, or none when it holds -1, and closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, which closes it when it is destroyed, so
  // assigning never drops one unclosed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Lets unique_ptr free a libarchive reader with archive_read_free.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Joins components with "/" and quotes the result, e.g. {"a","b"} is shown as the quoted text a/b.
std::string shown(const Components& path) {
  std::string out;
  for (const auto& c : path) out += (out.empty() ? "" : "/") + c;
  return agent::text::quoted(out);
}

std::string failure(const Components& path, std::error_code error) {
  return fmt::format("{}: {}", shown(path), agent::errors::system_text(error));
}

// The folder at `path` (relative to root), never through a link; missing
// folders are made when asked.
[[nodiscard]] std::expected<Fd, std::error_code> open_folder(int root, const Components& path, std::size_t count,
                                                             bool make) {
  // A duplicate is walked down instead of `root` itself, so replacing `at` at each step never
  // closes the caller's descriptor.
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at.ok()) return std::unexpected(agent::errors::last_error());
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST is let through, since a folder made by an earlier entry or call is wanted; whether
    // the name really is a folder is left to the openat below, which fails through O_DIRECTORY
    // otherwise.
    if (make && ::mkdirat(at.get(), path[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(agent::errors::last_error());
    // O_NOFOLLOW makes a component that is a symbolic link fail rather than be entered.
    Fd next(::openat(at.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return std::unexpected(agent::errors::last_error());
    // The previous folder's descriptor moves into `next` and is closed when `next` goes out of
    // scope.
    at = std::move(next);
  }
  return at;
}

// An entry without a time yields UTIME_OMIT, which keeps the time the item got when it was made.
timespec mtime_of(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return {0, UTIME_OMIT};
  return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

// A folder's permission bits and time, put on once everything inside it is made.
struct FolderFinish {
  // Relative to the staging folder, and reopened in finish_folders rather than kept open.
  Components path;
  mode_t mode;
  timespec mtime;
};

// Holds the reader and the staging folder's descriptor without owning either; unpack keeps both
// alive while it runs.
class Unpacker {
 public:
  Unpacker(archive* a, int root) : a_(a), root_(root) {}

  [[nodiscard]] std::expected<void, std::string> entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(std::string("an entry has no name"));
    auto path = entry_path(raw);
    if (!path) return std::unexpected(path.error());
    const mode_t type = archive_entry_filetype(entry);
    if (path->empty()) {
      // "./": the staging folder itself, which stays as it is.
      if (type == AE_IFDIR && !archive_entry_hardlink(entry)) return {};
      return std::unexpected(fmt::format("{} has no name", agent::text::quoted(raw)));
    }
    // Any entry that names a hard-link target is made as a hard link, whatever file type it
    // carries.
    if (const char* target = archive_entry_hardlink(entry)) return hard_link(*path, target);
    switch (type) {
      case AE_IFDIR: return folder(*path, entry);
      case AE_IFREG: return file(*path, entry);
      case AE_IFLNK: return symbolic_link(*path, entry);
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO:
      case AE_IFSOCK: return std::unexpected(fmt::format("{} is a device, a pipe or a socket", shown(*path)));
      default: return std::unexpected(fmt::format("{} is of an unknown kind", shown(*path)));
    }
  }

  // Deepest first, so that a folder made read-only no longer needs writing.
  [[nodiscard]] std::expected<void, std::string> finish_folders() {
    // stable_sort keeps archive order among folders of equal depth, so for a folder listed twice
    // the later entry's mode and time are applied last and stay.
    std::stable_sort(finish_.begin(), finish_.end(),
                     [](const FolderFinish& a, const FolderFinish& b) { return a.path.size() > b.path.size(); });
    for (const auto& f : finish_) {
      auto fd = open_folder(root_, f.path, f.path.size(), false);
      if (!fd) return std::unexpected(failure(f.path, fd.error()));
      // The access time is left as it is; only the modification time is set.
      const timespec times[2] = {{0, UTIME_OMIT}, f.mtime};
      if (::fchmod(fd->get(), f.mode) != 0 || ::futimens(fd->get(), times) != 0)
        return std::unexpected(failure(f.path, agent::errors::last_error()));
    }
    return {};
  }

 private:
  [[nodiscard]] std::expected<Fd, std::string> parent_of(const Components& path) {
    // entry() never passes an empty path here, so size() - 1 can't wrap. Missing folders on the
    // way are made with mode 0777 less the umask, and get no FolderFinish unless their own entry
    // comes later.
    auto parent = open_folder(root_, path, path.size() - 1, true);
    if (!parent) return std::unexpected(failure(path, parent.error()));
    return std::move(*parent);
  }

  [[nodiscard]] std::expected<void, std::string> folder(const Components& path, archive_entry* entry) {
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    const char* name = path.back().c_str();
    // Made 0700 so the owner can create entries inside until finish_folders sets the archive's
    // bits. An existing real folder, not a link, is accepted, so a folder listed twice or made
    // earlier by parent_of passes. The error is kept before fstatat can change errno.
    if (::mkdirat(parent->get(), name, 0700) != 0) {
      auto error = agent::errors::last_error();
      struct stat st {};
      if (errno != EEXIST || ::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(failure(path, error));
    }
    finish_.push_back({path, static_cast<mode_t>(archive_entry_perm(entry) & 0777), mtime_of(entry)});
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> file(const Components& path, archive_entry* entry) {
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    // O_EXCL refuses a name that already exists, so a repeated entry or one landing on a folder or
    // link fails instead of overwriting; 0600 keeps the file writable while the data is copied in.
    Fd fd(::openat(parent->get(), path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(failure(path, agent::errors::last_error()));
    if (archive_read_data_into_fd(a_, fd.get()) != ARCHIVE_OK)
      return std::unexpected(
          fmt::format("{}: {}", shown(path), archive_error_string(a_) ? archive_error_string(a_) : "can't be read"));
    const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(entry)};
    // Masking with 0777 drops setuid, setgid and sticky bits.
    if (::fchmod(fd.get(), static_cast<mode_t>(archive_entry_perm(entry) & 0777)) != 0 ||
        ::futimens(fd.get(), times) != 0)
      return std::unexpected(failure(path, agent::errors::last_error()));
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> symbolic_link(const Components& path, archive_entry* entry) {
    const char* target = archive_entry_symlink(entry);
    // The target is checked before anything is made, so a link leading out never appears on disk.
    if (!target || !link_stays_inside(path, target)) return std::unexpected(leads_out(path, target ? target : ""));
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    if (::symlinkat(target, parent->get(), path.back().c_str()) != 0)
      return std::unexpected(failure(path, agent::errors::last_error()));
    const timespec times[2] = {{0, UTIME_OMIT}, mtime_of(entry)};
    ::utimensat(parent->get(), path.back().c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  // A hard link to an entry made before it, inside the folder; the link
  // itself is never followed. A hard link to a symbolic link is a second
  // symbolic link, whose target is checked again from its own place.
  [[nodiscard]] std::expected<void, std::string> hard_link(const Components& path, const char* raw_target) {
    auto target = entry_path(raw_target);
    if (!target) return std::unexpected(fmt::format("{} links to {}", shown(path), target.error()));
    if (target->empty()) return std::unexpected(fmt::format("{} links to the folder itself", shown(path)));
    // make is false: the target's folders must already exist, so the target must come earlier in
    // the archive.
    auto target_parent = open_folder(root_, *target, target->size() - 1, false);
    if (!target_parent) return std::unexpected(failure(*target, target_parent.error()));
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    const char* name = path.back().c_str();
    if (::linkat(target_parent->get(), target->back().c_str(), parent->get(), name, 0) != 0)
      return std::unexpected(failure(path, agent::errors::last_error()));
    struct stat st {};
    // The new name is inspected without following it, to learn whether the target was itself a
    // symbolic link.
    if (::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(failure(path, agent::errors::last_error()));
    if (!S_ISLNK(st.st_mode)) return {};
    // A read that fills all PATH_MAX bytes may be cut short, so only a shorter result is trusted
    // below.
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(parent->get(), name, link.data(), link.size());
    if (n < 0) return std::unexpected(failure(path, agent::errors::last_error()));
    link.resize(static_cast<std::size_t>(n));
    // The target is checked from the new link's own place, since a relative target that stays
    // inside from the first link's folder can lead out from this one.
    if (link.size() < PATH_MAX && link_stays_inside(path, link)) return {};
    ::unlinkat(parent->get(), name, 0);
    return std::unexpected(leads_out(path, link));
  }

  static std::string leads_out(const Components& path, std::string_view target) {
    return fmt::format("{} links outside the app ({})", shown(path), agent::text::quoted(target));
  }

  archive* a_;
  int root_;
  std::vector<FolderFinish> finish_;
};

}  // namespace

// Splits at each "/" and drops empty and "." parts. For example, "./a//b/." yields {"a","b"},
// while "", "." and "./" yield no components at all, which entry() accepts only for a folder.
std::expected<Components, std::string> entry_path(std::string_view path) {
  if (path.starts_with('/')) return std::unexpected(fmt::format("{} is an absolute path", agent::text::quoted(path)));
  Components out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::unexpected(fmt::format("{} leads out of its folder", agent::text::quoted(path)));
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Counts the leading ".." parts, refuses a ".." after a name, and then compares the climb with the
// depth. With at = {"App","Contents","MacOS","tool"}, the link lies in MacOS at depth 3, so up may
// be 2. "../../Resources/x" passes, "../../../x" climbs above App, and "a/../b" has a late "..". A
// link at top level, where at has one component, is always refused.
bool link_stays_inside(const Components& at, std::string_view target) {
  if (target.empty() || target.starts_with('/') || at.empty()) return false;
  std::size_t up = 0;
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // After a name, ".." would climb from wherever that name leads.
      if (named) return false;
      ++up;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The link's folder is at depth at.size() - 1; the top-level folder at 1.
  return at.size() >= 2 && up <= at.size() - 2;
}

std::expected<void, std::string> unpack(std::string_view bytes, const fs::path& folder) {
  // O_NOFOLLOW refuses a staging folder that is itself a symbolic link.
  Fd root(agent::platform::open_cloexec(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!root.ok()) return std::unexpected(agent::errors::system_text(agent::errors::last_error()));

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Prefers libarchive's own error text, else a generic one.
  auto archive_failure = [&] {
    const char* text = archive_error_string(a.get());
    return std::unexpected(std::string(text ? text : "it isn't a tar archive"));
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return archive_failure();
  // Filter 0 is the outermost one; an uncompressed tar has no gzip filter there and is refused.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return std::unexpected(std::string("it isn't gzip-compressed"));

  Unpacker unpacker(a.get(), root.get());
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings go on to the entry; ARCHIVE_FAILED and ARCHIVE_FATAL, both below ARCHIVE_WARN, stop
    // the unpack.
    if (status < ARCHIVE_WARN) return archive_failure();
    // The first refused entry ends the loop; nothing made so far is removed here.
    if (auto made = unpacker.entry(entry); !made) return std::unexpected(made.error());
  }
  // Runs only after the last header, so a folder's final bits can't get in the way of entries
  // still to come.
  return unpacker.finish_folders();
}

}  // namespace tray::update::install
