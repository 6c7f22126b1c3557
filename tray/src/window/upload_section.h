// The Settings view's older-logs section: the list of older logs to tick,
// the upload under way file by file, how the last one ended, and the offer to
// carry on one that stopped part way.
#pragma once

#include <string>
#include <vector>

#include "past_logs/job.h"
#include "past_logs/list.h"
#include "service/snapshot.h"
#include "window/page.h"
#include "window/view.h"

namespace tray::window {

// The section (id "upload"), never numbered.
Section upload_section(const agent::service::Snapshot& snapshot, const Page& page);

// One row per file of a running upload.
std::vector<ProgressRow> progress_blocks(const agent::past_logs::Progress& progress);

// A listed log's date, size, where it lies and why it can't be ticked,
// joined with " · ".
std::string log_detail(const agent::past_logs::PastLog& log);

}  // namespace tray::window
