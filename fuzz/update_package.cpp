// Update packages (gzip-compressed tar archives) unpacked into a staging
// folder, on any bytes: nothing may appear beside the staging folder, and no
// link in it may lead out of it.
#include <algorithm>
#include <filesystem>

#include "support.h"
#include "update/unpack.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path box = fuzz_support::scratch() / "package";
  const fs::path staging = box / "staging";
  std::error_code ignored;
  fs::remove_all(box, ignored);
  fs::create_directories(staging);

  auto unpacked = tray::update::install::unpack(fuzz_support::bytes(data, size), staging);
  (void)unpacked;

  for (const auto& entry : fs::directory_iterator(box)) FUZZ_CHECK(entry.path() == staging);
  const fs::path root = fs::canonical(staging);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(staging, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code type_error;
    if (it->is_symlink(type_error)) {
      std::error_code resolve_error;
      const fs::path target = fs::weakly_canonical(it->path(), resolve_error);
      if (!resolve_error) {
        auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        FUZZ_CHECK(end == root.end());
      }
    } else if (it->is_directory(type_error)) {
      // A folder the package made read-only must still be emptied.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(box, ignored);
  return 0;
}
