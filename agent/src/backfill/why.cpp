/*
 * Gives the message logged for each reason an older log is passed over: display() visits the kind
 * the reason holds, with one overload per kind. Kinds without data give fixed text; the others
 * fold their data into it: the error text for Unreadable and FolderUnreadable, the cut-off date's
 * own display() for Before, the shown form of the path uploaded instead for SameName, and the
 * processor's words for Refused. Callers such as the upload loop put the message after the log's
 * path.
 */
#include "backfill/why.h"

#include <fmt/format.h>

#include "text.h"

namespace agent::backfill {

std::string Why::display() const {
  // Every kind needs an overload here: std::visit won't compile while any alternative of kind()
  // lacks one.
  struct Visitor {
    std::string operator()(const NotALog&) const { return "not a combat log (WoWCombatLog*.txt or .txt.gz)"; }
    std::string operator()(const Modified&) const { return "a Modified folder (logs edited by another tool)"; }
    std::string operator()(const Bak&) const { return "a .bak copy"; }
    std::string operator()(const FirstLine&) const { return "its first line isn't COMBAT_LOG_VERSION"; }
    std::string operator()(const Unreadable& w) const { return fmt::format("couldn't be read ({})", w.error); }
    std::string operator()(const Gone&) const {
      return "isn't there any more (moved or deleted by another program, and not found in the "
             "archive folders beside it)";
    }
    std::string operator()(const FolderUnreadable& w) const {
      return fmt::format("a folder that couldn't be looked through ({})", w.error);
    }
    // The cut-off is shown through Date's display(), so the date is written the same way wherever
    // it appears.
    std::string operator()(const Before& w) const { return fmt::format("from before {}", w.cut_off.display()); }
    std::string operator()(const Uploaded&) const { return "already uploaded whole from this computer"; }
    // path_text gives the path as shown to the user, so a path that isn't UTF-8 still prints.
    std::string operator()(const SameName& w) const {
      return fmt::format("the same name as {} (uploaded instead)", text::path_text(w.instead));
    }
    std::string operator()(const Recent&) const {
      return "written to in the last few minutes (the game's current log: the live upload covers it)";
    }
    std::string operator()(const InSession&) const { return "already in this backfill session"; }
    std::string operator()(const Refused& w) const { return fmt::format("refused by the processor ({})", w.text); }
  };
  return std::visit(Visitor{}, kind());
}

}  // namespace agent::backfill
