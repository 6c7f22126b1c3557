// The requests the application can make of the agent once its service
// thread runs. Each is applied on the service thread between two ticks; one
// that doesn't apply in the current state is dropped.
#pragma once

#include <filesystem>
#include <variant>
#include <vector>

#include "errors.h"
#include "past_logs/job.h"

namespace agent::service {

struct CommandKinds {
  // Start a device sign-in.
  struct SignIn {
    bool operator==(const SignIn&) const = default;
  };
  // Give up the sign-in under way.
  struct CancelSignIn {
    bool operator==(const CancelSignIn&) const = default;
  };
  // Open the approval page of the sign-in under way again.
  struct OpenApproval {
    bool operator==(const OpenApproval&) const = default;
  };
  // Sign out, here and on the server.
  struct SignOut {
    bool operator==(const SignOut&) const = default;
  };
  struct SetUploading {
    bool on = true;
    bool operator==(const SetUploading&) const = default;
  };
  // Keep this Logs folder (already checked by the application).
  struct SetLogsFolder {
    std::filesystem::path path;
    bool operator==(const SetLogsFolder&) const = default;
  };
  // Forget the saved Logs folder and find the game's again.
  struct FindAutomatically {
    bool operator==(const FindAutomatically&) const = default;
  };
  // Read the settings again and look for the game's folder again.
  struct LookAgain {
    bool operator==(const LookAgain&) const = default;
  };
  // Install or update the logging addon, recording the user's consent.
  struct InstallAddon {
    bool operator==(const InstallAddon&) const = default;
  };
  struct DeclineAddon {
    bool operator==(const DeclineAddon&) const = default;
  };
  struct SetArchiving {
    bool on = true;
    bool operator==(const SetArchiving&) const = default;
  };
  struct SetSetupCheck {
    bool on = true;
    bool operator==(const SetSetupCheck&) const = default;
  };
  struct SetCharacterData {
    bool on = true;
    bool operator==(const SetCharacterData&) const = default;
  };
  // The first-run welcome was shown.
  struct Welcomed {
    bool operator==(const Welcomed&) const = default;
  };
  // Offer these log files, picked by the user, in the older-log list too.
  struct ChooseLogs {
    std::vector<std::filesystem::path> paths;
    bool operator==(const ChooseLogs&) const = default;
  };
  struct StartBackfill {
    past_logs::Request request;
    bool operator==(const StartBackfill&) const = default;
  };
  struct CancelBackfill {
    bool operator==(const CancelBackfill&) const = default;
  };
  // Stop all work and end the service thread.
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  bool operator==(const CommandKinds&) const = default;
};

struct Command : CommandKinds,
                 errors::OneOf<CommandKinds::SignIn, CommandKinds::CancelSignIn, CommandKinds::OpenApproval,
                               CommandKinds::SignOut, CommandKinds::SetUploading, CommandKinds::SetLogsFolder,
                               CommandKinds::FindAutomatically, CommandKinds::LookAgain, CommandKinds::InstallAddon,
                               CommandKinds::DeclineAddon, CommandKinds::SetArchiving, CommandKinds::SetSetupCheck,
                               CommandKinds::SetCharacterData, CommandKinds::Welcomed, CommandKinds::ChooseLogs,
                               CommandKinds::StartBackfill, CommandKinds::CancelBackfill, CommandKinds::Quit> {
  using OneOf::OneOf;
  bool operator==(const Command&) const = default;
};

}  // namespace agent::service
