// The Settings view's section about tidying fully uploaded logs into the
// archive folder.
#pragma once

#include <filesystem>

#include "window/view.h"

namespace tray::window {

// The archive section for a logs folder, by the archiving switch.
Section archive_section(const std::filesystem::path& logs_folder, bool archiving);

}  // namespace tray::window
