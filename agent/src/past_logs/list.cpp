#include "past_logs/list.h"

#include <fmt/format.h>

namespace agent::past_logs {

std::optional<std::string> Status::why_not() const {
  struct Visitor {
    std::optional<std::string> operator()(const Tickable&) const { return std::nullopt; }
    std::optional<std::string> operator()(const UploadedLive&) const { return "Already uploaded"; }
    std::optional<std::string> operator()(const InDoneList&) const { return "Already uploaded"; }
    std::optional<std::string> operator()(const BeingWritten&) const {
      return "The game is writing it (it goes up live)";
    }
    std::optional<std::string> operator()(const Copy&) const { return "A copy of a log listed above"; }
    std::optional<std::string> operator()(const NotALog&) const { return "Not a combat log"; }
    std::optional<std::string> operator()(const Bak&) const { return "A .bak copy"; }
    std::optional<std::string> operator()(const Unreadable&) const { return "Couldn't be read"; }
  };
  return std::visit(Visitor{}, value);
}

std::vector<PastLog> list(const std::optional<std::filesystem::path>&,
                          const std::vector<std::filesystem::path>&,
                          const std::optional<std::filesystem::path>&,
                          const std::vector<backfill::Done>&, std::chrono::seconds,
                          std::chrono::system_clock::time_point) {
  // This copy doesn't upload older logs yet, so it offers none.
  return {};
}

std::string plain_why(const backfill::Why& why) {
  using W = backfill::Why;
  struct Visitor {
    std::string operator()(const W::NotALog&) const { return "not a combat log"; }
    std::string operator()(const W::Modified&) const { return "a folder of logs edited by another tool"; }
    std::string operator()(const W::Bak&) const { return "a .bak copy"; }
    std::string operator()(const W::FirstLine&) const {
      return "not a combat log (it doesn't start as the game's logs do)";
    }
    std::string operator()(const W::Unreadable&) const { return "it couldn't be read"; }
    std::string operator()(const W::Gone&) const { return "it was moved or deleted by another program"; }
    std::string operator()(const W::FolderUnreadable&) const {
      return "a folder that couldn't be looked through";
    }
    std::string operator()(const W::Before& b) const {
      return fmt::format("from before {}", b.cut_off.display());
    }
    std::string operator()(const W::Uploaded&) const { return "already uploaded from this computer"; }
    std::string operator()(const W::SameName&) const { return "a copy of another log being uploaded"; }
    std::string operator()(const W::Recent&) const { return "the game is writing it (it goes up live)"; }
    std::string operator()(const W::InSession&) const { return "already uploaded"; }
    std::string operator()(const W::Refused&) const { return "Morvish couldn't take it"; }
  };
  return std::visit(Visitor{}, why.reason);
}

}  // namespace agent::past_logs
