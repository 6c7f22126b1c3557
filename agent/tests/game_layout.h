// A game's folder laid out for the set-up check's tests: the version file,
// the settings, characters played at chosen times with their AddOns.txt, and
// addons with their tables of contents; and files that can't be read in
// their places.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "addon/addon.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"

namespace setup_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A .build.info as the game's launcher writes it: the retail row is active,
// another product's and an inactive row around it.
inline constexpr std::string_view kBuildInfo =
    "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
    "eu|1|0a1b|11.1.7.61559|wow_classic\n"
    "eu|0|2c3d|11.2.0.62000|wow\n"
    "eu|1|4e5f|12.0.1.65000|wow\n";

// What a file is replaced with.
enum class Unreadable { Folder, Fifo, TooBig, Device };

// The game's folder (its Logs folder made) and the places in it.
struct GameLayout {
  fs::path game;
  fs::path retail = game / "_retail_";
  fs::path logs = retail / "Logs";
  fs::path wtf = retail / "WTF";
  fs::path addons = retail / "Interface" / "AddOns";
  // When the check runs: the characters' ages count back from it.
  std::chrono::system_clock::time_point now;

  GameLayout(fs::path folder, std::chrono::system_clock::time_point at) : game(std::move(folder)), now(at) {
    fs::create_directories(logs);
  }

  // The game as it is when all is well: version 12.0.1.65000, Advanced
  // Combat Logging on, Aria of Kestrel played yesterday with the Morvish
  // addon on, the built-in addon installed.
  GameLayout& standard() {
    put(game / ".build.info", kBuildInfo);
    put(wtf / "Config.wtf", "SET readTOS \"1\"\nSET advancedCombatLogging \"1\"\nSET audioLocale \"enUS\"\n");
    character("ACCOUNT1", "Kestrel", "Aria", 24h, "Morvish: enabled\n");
    addon("Morvish", "Morvish.toc", agent::addon::TOC.view());
    return *this;
  }

  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    testing_support::write_file(path, bytes);
  }

  // A character folder whose config-cache.wtf changed that long before now,
  // with its AddOns.txt when given.
  fs::path character(std::string_view account, std::string_view realm, std::string_view name, std::chrono::seconds age,
                     std::optional<std::string_view> addons_txt = std::nullopt) {
    const fs::path folder = wtf / "Account" / account / realm / name;
    put(folder / "config-cache.wtf", "SET lastCharacterIndex \"0\"\n");
    testing_support::set_modified(folder / "config-cache.wtf", now - age);
    if (addons_txt) put(folder / "AddOns.txt", *addons_txt);
    return folder;
  }
  fs::path character_folder(std::string_view name) const { return wtf / "Account" / "ACCOUNT1" / "Kestrel" / name; }

  void addon(std::string_view folder, std::string_view toc_name, std::string_view toc) {
    put(addons / folder / toc_name, toc);
  }

  // Puts something that can't be read as a file in the file's place.
  static void unreadable(const fs::path& path, Unreadable kind) {
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Unreadable::Folder: fs::create_directory(path); break;
      case Unreadable::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
      case Unreadable::TooBig: testing_support::write_file(path, std::string(1'048'577, '\n')); break;
      case Unreadable::Device: fs::create_symlink("/dev/zero", path); break;
    }
  }
};

// The text with a byte-order mark before it and every line ending in CR LF.
inline std::string windows_text(std::string_view text) {
  std::string out = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace setup_tests
