// What the tests of views share: the folder of views the page's own tests
// load, a view as such a file holds it, and the Python check of their shape.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "window/view.h"

namespace tray::window::test_views {

inline const std::filesystem::path source_dir = MORVISH_SOURCE_DIR;
inline const std::filesystem::path fixtures_dir = source_dir / "tray/page/fixtures";

// A view file holds the view's JSON and a final line break.
inline std::string file_text(const View& view) { return json_text(view) + "\n"; }

// Runs tray/tests/check_view_json.py on the files; gives its exit status and
// puts what it printed in *out.
inline int python_check(const std::vector<std::filesystem::path>& files, std::string* out) {
  std::string command = "python3 '" + (source_dir / "tray/tests/check_view_json.py").string() + "'";
  for (const auto& file : files) command += " '" + file.string() + "'";
  int status = -1;
  *out = testing_support::run_shell(command + " 2>&1", &status);
  return status;
}

}  // namespace tray::window::test_views
