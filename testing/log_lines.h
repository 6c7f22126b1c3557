// What the tests read of the application's log file.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The messages of a log file's text, one a line, without the time each line
// starts with.
inline std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

}  // namespace testing_support
