#include "archive/pass.h"

#include <fmt/format.h>

#include "paths.h"
#include "text.h"

namespace agent::archive {

void Memory::failed(const std::filesystem::path& path, std::string reason) {
  auto& [count, latest] = problems[path];
  if (count < UINT32_MAX) ++count;
  latest = std::move(reason);
}

std::optional<std::string> Memory::problem() const {
  for (const auto& [path, entry] : problems) {
    if (entry.first > 2) {
      // The last component, also after a trailing separator; the whole path
      // when it has none (the root).
      const auto parts = paths::components(path);
      const std::filesystem::path name = parts.empty() || parts.back() == "/" ? path : std::filesystem::path(parts.back());
      return fmt::format("couldn't archive {}: {}", text::path_text(name), entry.second);
    }
  }
  return std::nullopt;
}

Report run_pass_with(const std::filesystem::path& logs, const std::filesystem::path&, const Rules&,
                     const std::optional<std::filesystem::path>&, Memory& memory, const std::atomic<bool>&) {
  // This copy doesn't archive logs yet: the pass touches nothing and says so.
  // A Logs folder that went away is passed over in silence, as a pass does.
  std::error_code error;
  if (!std::filesystem::is_directory(logs, error)) return {};
  Report report;
  report.error = "this version of Morvish doesn't archive logs yet";
  // Counted as a failure of the whole folder, so that it shows as a problem
  // once it has repeated, not only in the log.
  memory.failed(logs, *report.error);
  return report;
}

}  // namespace agent::archive
