// gzip-compressed tar archives made in memory, entry by entry, for tests of
// what reads them: any path, any kind of entry, hostile ones included.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, HardLink, CharDevice, Fifo };
  Kind kind = Kind::File;
  std::string path;
  // A file's content, or a link's target.
  std::string data;
  unsigned mode = 0644;
  long long mtime = 1'700'000'000;
};

TarEntry tar_file(std::string path, std::string data, unsigned mode = 0644);
TarEntry tar_folder(std::string path, unsigned mode = 0755);
TarEntry tar_symlink(std::string path, std::string target);
TarEntry tar_hard_link(std::string path, std::string target);

// The entries as a POSIX (pax) tar archive, gzip-compressed unless asked not
// to be; throws when libarchive refuses an entry.
std::string tar_gz(const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace testing_support
