/*
 * Builds tar archives in memory from TarEntry values with libarchive, gzip-filtered unless gzip is
 * false. The small factories fill a TarEntry with its kind and a default mode. tar_gz then writes
 * one header per entry into a string through the collect callback, with a body only for regular
 * files that have content. Every libarchive object is held by a unique_ptr with a matching
 * deleter, so a throw partway through still frees it.
 */
#include "testing/tar_gz.h"

#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace testing_support {
namespace {

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's write callback: appends each block it is handed to the std::string given as client
// data at open, and reports every byte as written.
la_ssize_t collect(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

TarEntry tar_file(std::string path, std::string data, unsigned mode) {
  return {TarEntry::Kind::File, std::move(path), std::move(data), mode};
}
TarEntry tar_folder(std::string path, unsigned mode) { return {TarEntry::Kind::Folder, std::move(path), {}, mode}; }
TarEntry tar_symlink(std::string path, std::string target) {
  // A link's target travels in data; tar_gz passes it to archive_entry_set_symlink and writes no
  // body for it.
  return {TarEntry::Kind::Symlink, std::move(path), std::move(target), 0777};
}
TarEntry tar_hard_link(std::string path, std::string target) {
  return {TarEntry::Kind::HardLink, std::move(path), std::move(target), 0644};
}

std::string tar_gz(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  if (gzip) archive_write_add_filter_gzip(a.get());
  // A value of 1 leaves the last block unpadded, so the output ends right after the end-of-archive
  // marker rather than at a full block boundary.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // No open or close callbacks are needed; &out is the client data that collect appends to.
  if (archive_write_open(a.get(), &out, nullptr, collect, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), e.mtime, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Kind::HardLink:
        // A hard link is a regular-file header carrying a link target, with its size left at zero,
        // so no body follows it.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    // Warnings are accepted: only a failed or fatal result (below ARCHIVE_WARN) throws, so an
    // entry written with a caveat still lands in the archive.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN)
      throw std::runtime_error(archive_error_string(a.get()));
    // An empty file skips the data call; its header already records size zero.
    if (e.kind == TarEntry::Kind::File && !e.data.empty() &&
        archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
      throw std::runtime_error(archive_error_string(a.get()));
  }
  // Closing flushes the end-of-archive blocks and the gzip trailer through collect, so out is
  // complete only after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
  return out;
}

}  // namespace testing_support
