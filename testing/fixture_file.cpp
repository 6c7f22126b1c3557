/*
 * Compares a file a test committed with what the code writes now, or rewrites the file when the
 * update variable is set. On a mismatch both texts are split into lines, with JSON pretty-printed
 * first, and the message shows a few lines around the first line where they part.
 */
#include "testing/fixture_file.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "json_io.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

bool updating() {
  const char* value = std::getenv("MORVISH_UPDATE_FIXTURES");
  // Only the exact value 1 switches to writing; an unset variable or any other value compares.
  return value && std::string_view(value) == "1";
}

// JSON laid out one member per line; other text as it is.
std::vector<std::string> lines_of(std::string_view text) {
  std::string laid_out(text);
  // Text that doesn't parse as JSON, or whose re-dump fails, is split as given.
  if (auto parsed = agent::json_io::parse(text)) {
    if (auto pretty = agent::json_io::dump_pretty(parsed->value)) laid_out = *pretty;
  }
  std::vector<std::string> lines;
  std::istringstream in(laid_out);
  // getline drops the line breaks, so a final newline adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string difference(std::string_view committed, std::string_view written) {
  const auto old_lines = lines_of(committed);
  const auto new_lines = lines_of(written);
  std::size_t at = 0;
  while (at < old_lines.size() && at < new_lines.size() && old_lines[at] == new_lines[at]) ++at;
  std::ostringstream out;
  auto show = [&](const char* what, const std::vector<std::string>& lines) {
    out << what << ":\n";
    // Three lines on either side of the difference: for at = 10, indices 7 to 13 are shown,
    // numbered 8 to 14, with the marker on 11.
    const std::size_t from = at >= 3 ? at - 3 : 0;
    for (std::size_t k = from; k < std::min(lines.size(), at + 4); ++k) {
      out << (k == at ? "> " : "  ") << k + 1 << ": " << lines[k] << "\n";
    }
    // When this side has no line at that index, an "(end)" marker shows that the other side goes
    // on.
    if (at >= lines.size()) out << "> " << at + 1 << ": (end)\n";
  };
  out << "first difference at line " << at + 1 << " (JSON laid out one member per line)\n";
  show("committed", old_lines);
  show("written now", new_lines);
  if (old_lines == new_lines) out << "(the same once laid out: only spacing or the final line break differs)\n";
  return out.str();
}

}  // namespace

::testing::AssertionResult matches_fixture(const std::filesystem::path& file, std::string_view written) {
  // In update mode nothing is compared, so the assertion passes even if the content changed.
  if (updating()) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, written);
    return ::testing::AssertionSuccess() << "wrote " << file;
  }
  std::string committed;
  try {
    committed = read_file(file);
  } catch (const std::exception&) {
    return ::testing::AssertionFailure() << file << " is missing: run the tests with MORVISH_UPDATE_FIXTURES=1 "
                                         << "to write it";
  }
  // Exact byte comparison; the laid-out lines are built only for the failure message.
  if (committed == written) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << file << " differs from what the code writes (run the tests with "
                                       << "MORVISH_UPDATE_FIXTURES=1 to write it afresh, then review the change)\n"
                                       << difference(committed, written);
}

}  // namespace testing_support
