#include "archive/pass.h"

#include <fmt/format.h>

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
      const auto name = path.filename().empty() ? path : path.filename();
      return fmt::format("couldn't archive {}: {}", text::path_text(name), entry.second);
    }
  }
  return std::nullopt;
}

Report run_pass_with(const std::filesystem::path&, const std::filesystem::path&, const Rules&,
                     const std::optional<std::filesystem::path>&, Memory&, const std::atomic<bool>&) {
  // This copy doesn't archive logs yet: the pass touches nothing and says so.
  Report report;
  report.error = "this version of Morvish doesn't archive logs yet";
  return report;
}

}  // namespace agent::archive
