// The older-log upload loop: the logs, one after the other, each from where
// the processor's copy ends, into the backfill session a pass source holds;
// the progress file saved after every piece the processor acknowledges, and
// every log uploaded whole added to the list of logs uploaded whole. Also the
// reordering of a fresh finding that carries on a stopped upload.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backfill/client.h"
#include "backfill/find.h"
#include "backfill/state.h"

namespace agent::backfill {

// Uploads the logs in the given order; the options' state is changed and
// saved as it goes, and holds everything acknowledged however it ends. A log
// out of reach when it is opened or when its reading fails stays planned
// (told as Later), and the upload isn't finished.
[[nodiscard]] std::expected<Summary, BackfillError> upload(const std::vector<Log>& logs, const Options& options);

// Records a log uploaded whole in the list at done_path (nothing without
// one): the entry of the file it was read from, at the end of its text (the
// open file's identity and length, not what lies at its path now), for the
// user. What went wrong is only told to the sink, as a note.
void note_done(const std::optional<std::filesystem::path>& done_path, const std::filesystem::path& log,
               const Source& read, const std::optional<std::string>& user, const Sink& sink);

// Whether the log's folder isn't there now (a drive away, a folder moved):
// whether the log itself is gone can't be told until the folder is back, so
// such a log is neither uploaded nor passed over but kept for a carry-on,
// whenever it is met.
bool out_of_reach(const std::filesystem::path& log);

// Makes a finding of the stopped upload's left paths (followed by newly
// ticked ones) carry it on: the logs it had begun first, in their saved
// order, each judged again if the finding passed it over, and logs gone from
// their place looked for where other programs move them. Gives the left logs
// whose folder isn't there now (a drive away), taken out of the finding:
// whether they are gone can't be told until it is back.
std::vector<std::filesystem::path> carry_on(Found& found, const State& state, std::chrono::seconds window, Time now);

}  // namespace agent::backfill
