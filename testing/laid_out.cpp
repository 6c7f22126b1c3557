#include "testing/laid_out.h"

#include "testing/temp_dir.h"

namespace testing_support {

std::string combat_log(std::string_view rest) {
  std::string text = "5/20/2026 21:03:11.793-7  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5\n";
  text += rest;
  return text;
}

void lay_out(const std::filesystem::path& path, std::string_view bytes, std::chrono::seconds age) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
  set_modified(path, std::chrono::system_clock::now() - age);
}

void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace testing_support
