// Finding the game's Logs folder: the search for a World of Warcraft install
// on this computer, and the check of a folder the user picked by hand. Only
// the retail flavour (World of Warcraft/_retail_) is read.
//
// Every file-system question goes through three small interfaces (Fs,
// Registry, Disks) so the search can run over a laid-out folder in tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors.h"

namespace agent::wow_folder {

// How an install was found.
struct SourceKinds {
  struct Registry {
    std::string key;
    std::string value;
    bool operator==(const Registry&) const = default;
  };
  struct Usual {
    bool operator==(const Usual&) const = default;
  };
  struct OtherDisk {
    bool operator==(const OtherDisk&) const = default;
  };
  bool operator==(const SourceKinds&) const = default;
};

struct Source : SourceKinds, errors::OneOf<SourceKinds::Registry, SourceKinds::Usual, SourceKinds::OtherDisk> {
  using OneOf::OneOf;

  static Source usual() { return {Usual{}}; }
  static Source other_disk() { return {OtherDisk{}}; }
  static Source registry(std::string key, std::string value) { return {Registry{std::move(key), std::move(value)}}; }

  std::string display() const;
  bool operator==(const Source&) const = default;
};

// A place to look: the install folder and its _retail_ folder.
struct Candidate {
  Source source;
  std::filesystem::path folder;
  std::filesystem::path retail;
  bool operator==(const Candidate&) const = default;
};

// A candidate whose _retail_ folder exists.
struct Install {
  Candidate candidate;
  bool logs_folder_exists = false;  // retail/Logs is a folder
  bool holds_combat_logs = false;   // ...and holds at least one combat log
  bool operator==(const Install&) const = default;
};

// The finder's answer.
struct Found {
  Install first;                // the first install, in search order
  std::vector<Install> others;  // the rest, in search order
  bool operator==(const Found&) const = default;
};
struct NotFound {
  std::vector<std::filesystem::path> checked;  // install folders looked at, in order, each once
  bool operator==(const NotFound&) const = default;
};
using Detected = std::variant<Found, NotFound>;

// The file-system questions of the search. Implementations must be usable
// from the service thread.
class Fs {
 public:
  virtual ~Fs() = default;
  // Whether the path is a folder, following links; false on any error.
  virtual bool is_dir(const std::filesystem::path& path) const = 0;
  // Whether the path is a folder holding at least one combat log.
  virtual bool has_combat_logs(const std::filesystem::path& path) const = 0;
  // A path naming the same folder wherever it was reached from.
  virtual std::filesystem::path identity(const std::filesystem::path& path) const = 0;
  // The names of the path's sub-folders, sorted by bytes.
  virtual std::vector<std::string> subfolders(const std::filesystem::path& path) const = 0;
};

class RealFs final : public Fs {
 public:
  bool is_dir(const std::filesystem::path& path) const override;
  bool has_combat_logs(const std::filesystem::path& path) const override;
  std::filesystem::path identity(const std::filesystem::path& path) const override;
  std::vector<std::string> subfolders(const std::filesystem::path& path) const override;
};

// The install registry of a Windows build: (registry place, install folder).
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::vector<std::pair<Source::Registry, std::filesystem::path>> install_paths() const = 0;
};

// There is no install registry on this platform.
class SystemRegistry final : public Registry {
 public:
  std::vector<std::pair<Source::Registry, std::filesystem::path>> install_paths() const override { return {}; }
};

// The other disks of the computer.
class Disks {
 public:
  virtual ~Disks() = default;
  virtual std::vector<std::filesystem::path> list() const = 0;
};

// The local volumes mounted under one folder (/Volumes on macOS). Entries
// that are hidden, system or backup volumes, network volumes and the start-up
// disk's own entry are left out; the rest are sorted.
class SystemDisks final : public Disks {
 public:
  // Where this desktop mounts other disks: /media/<login name> on Debian.
  static std::filesystem::path default_volumes();

  SystemDisks() : volumes_(default_volumes()) {}
  explicit SystemDisks(std::filesystem::path volumes) : volumes_(std::move(volumes)) {}
  std::vector<std::filesystem::path> list() const override;

 private:
  std::filesystem::path volumes_;
};

enum class Platform { MacOs, Windows, Other };

// Where to look.
struct Environment {
  std::vector<std::filesystem::path> app_folders;      // folders holding applications, in order
  std::vector<std::filesystem::path> program_folders;  // Windows program folders, searched after the others
  Platform platform = Platform::MacOs;

  // This computer: /Applications, then ~/Applications (when the home folder
  // is known), searched the macOS way; as program folders, "Program Files
  // (x86)" and "Program Files" in the drive_c of each Wine prefix, once
  // each however many ways lead to it: WINEPREFIX when it is an absolute
  // path, else ~/.wine; each ~/Games/<name> holding a drive_c (as Lutris lays
  // them out); each of Bottles' bottles ($XDG_DATA_HOME/bottles/bottles/<name>
  // when XDG_DATA_HOME is an absolute path, ~/.local/share/bottles/bottles/
  // <name>, then the Flatpak's ~/.var/app/com.usebottles.bottles/data/bottles/
  // bottles/<name>); each Proton prefix (steamapps/compatdata/<id>/pfx) of
  // $XDG_DATA_HOME/Steam, ~/.steam/steam, ~/.local/share/Steam and the
  // Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam. Those kept
  // side by side come by name.
  static Environment current();
};

// The state of one detection.
struct Search {
  std::vector<Install> installs;
  std::vector<std::filesystem::path> checked;
  std::vector<std::filesystem::path> seen;  // folder identities met so far

  void look(const std::vector<Candidate>& candidates, const Fs& fs);
};

// What to save for a picked folder.
enum class Note {
  NotYetMade,      // the Logs folder doesn't exist yet, its _retail_ folder does
  NoCombatLogYet,  // it exists, is named Logs, holds no combat log yet
  NotNamedLogs,    // it exists, isn't named Logs, holds no combat log
};
struct ToSave {
  std::filesystem::path logs;
  std::optional<Note> note;
  bool operator==(const ToSave&) const = default;
};

// Why a picked folder can't be saved.
struct SaveErrorKinds {
  struct NotRetail {
    std::filesystem::path picked;
    std::string description;
    bool operator==(const NotRetail&) const = default;
  };
  struct Missing {
    std::filesystem::path picked;
    bool operator==(const Missing&) const = default;
  };
  bool operator==(const SaveErrorKinds&) const = default;
};

struct SaveError : SaveErrorKinds, errors::OneOf<SaveErrorKinds::NotRetail, SaveErrorKinds::Missing> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const SaveError&) const = default;
};

// The whole search on this computer; the service configuration's finder.
Detected detect();
Detected detect_with(const Environment& env, const Registry& registry, const Disks& disks, const Fs& fs);

// The usual install places, and those on other disks, before removing
// duplicates.
std::vector<Candidate> usual_places(const Environment& env, const Registry& registry);
std::vector<Candidate> disk_places(const std::vector<std::filesystem::path>& disks, Platform platform);
// Keeps the first candidate of each _retail_ path, in order.
std::vector<Candidate> unique(std::vector<Candidate> candidates);

// The check of a folder the user picked, given as the platform's path text.
[[nodiscard]] std::expected<ToSave, SaveError> folder_to_save(std::string_view picked, const Fs& fs);

// The Logs folder for an install folder, a _retail_ folder or a Logs folder.
std::filesystem::path logs_folder_in(const std::filesystem::path& path, const Fs& fs);

// The path's last component as text, ASCII letters lower-cased; none for a
// path without one (such as "/").
std::optional<std::string> lower_name(const std::filesystem::path& path);

// A folder name like _retail_ or _classic_: longer than two characters,
// beginning and ending with "_".
bool is_flavour(std::string_view lower);

}  // namespace agent::wow_folder
