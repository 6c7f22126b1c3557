// The older combat logs offered for upload, each with whether it can be
// ticked, and the window's wording of why a log was passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backfill/date.h"
#include "backfill/state.h"
#include "backfill/why.h"
#include "errors.h"
#include "upload/names.h"

namespace agent::past_logs {

// Where a listed file lies.
enum class Place {
  Logs,          // directly in the Logs folder
  RaiderIo,      // in its "RaiderIOLogsArchive"
  WarcraftLogs,  // in its "warcraftlogsarchive"
  Archive,       // in its "Morvish archive"
  Chosen,        // a file the user picked
};

// Whether a listed file can be ticked, and why not.
struct StatusKinds {
  struct Tickable {
    bool operator==(const Tickable&) const = default;
  };
  struct UploadedLive {
    bool operator==(const UploadedLive&) const = default;
  };
  struct InDoneList {
    bool operator==(const InDoneList&) const = default;
  };
  struct BeingWritten {
    bool operator==(const BeingWritten&) const = default;
  };
  struct Copy {
    std::filesystem::path of;  // the plain log it copies
    bool operator==(const Copy&) const = default;
  };
  struct NotALog {
    bool operator==(const NotALog&) const = default;
  };
  struct Bak {
    bool operator==(const Bak&) const = default;
  };
  struct Unreadable {
    std::string error;
    bool operator==(const Unreadable&) const = default;
  };

  // In this order.
  bool operator==(const StatusKinds&) const = default;
};

struct Status : StatusKinds,
                errors::OneOf<StatusKinds::Tickable, StatusKinds::UploadedLive, StatusKinds::InDoneList,
                              StatusKinds::BeingWritten, StatusKinds::Copy, StatusKinds::NotALog, StatusKinds::Bak,
                              StatusKinds::Unreadable> {
  using OneOf::OneOf;

  // The window's short reason; none for a tickable file.
  std::optional<std::string> why_not() const;
  bool operator==(const Status&) const = default;
};

// One listed file.
struct PastLog {
  Status status;
  std::filesystem::path path;
  std::string name;        // file name as text, with any ".gz"
  std::uint64_t size = 0;  // 0 when its metadata can't be read
  std::int64_t time = 0;   // seconds since 1970 of its stamp, else of its modification time
  backfill::Date date;
  Place place = Place::Logs;

  bool tickable() const { return status.is<Status::Tickable>(); }
  bool operator==(const PastLog&) const = default;
};

// A folder's entries as (path, is a folder), following symbolic links,
// sorted by path, a folder after a file of the same path. Entries whose
// metadata can't be read are left out; a folder that can't be listed has
// none.
std::vector<std::pair<std::filesystem::path, bool>> entries(const std::filesystem::path& folder);

// One file as listed. stored: the names-file entries; done: the user's
// entries of backfilled.json, their paths where they lie on disk
// (backfill::on_disk); stable: whether the file's folder keeps file
// identity (so that it has a file key).
PastLog describe(const std::filesystem::path& path, Place place, const std::vector<upload::KeyStored>& stored,
                 const std::vector<backfill::Done>& done, bool stable, std::chrono::seconds window,
                 std::chrono::system_clock::time_point now);

// The older logs of the Logs folder, its archive folders and the chosen
// files, newest first. Never fails.
std::vector<PastLog> list(const std::optional<std::filesystem::path>& logs_folder,
                          const std::vector<std::filesystem::path>& chosen,
                          const std::optional<std::filesystem::path>& names_file,
                          const std::vector<backfill::Done>& done, std::chrono::seconds window,
                          std::chrono::system_clock::time_point now);

// The Settings window's wording of a reason a log was passed over.
std::string plain_why(const backfill::Why& why);

}  // namespace agent::past_logs
