// The self-update state as the menu and the Settings window show it: the
// phase an update is in, and for a downloaded, verified package whether and
// why it waits before installing by itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors.h"

namespace tray::update {

// Why this copy doesn't update itself, decided once at start.
enum class Unavailable { Development, NoKey, DiskImage };

std::string_view unavailable_text(Unavailable reason);

// Why a ready update doesn't install by itself yet.
enum class Wait { NotStarted, KeyRun, Boss, Uploading, OlderLogs, SettingsOpen, KeyUnclear };

// What follows "it installs" in the ready line: "after this key", ...
std::string_view wait_text(Wait wait);

struct StateKinds {
  struct Unavailable {
    update::Unavailable reason = update::Unavailable::Development;
    bool operator==(const Unavailable&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Downloading {
    std::string version;
    bool operator==(const Downloading&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  // A downloaded package whose signature was checked.
  struct Ready {
    std::string version;
    // This copy won't install it by itself: no signing requirement, or the
    // bundle or its folder can't be written.
    bool cannot_replace = false;
    // The preferences record this version as failed to install.
    bool failed_before = false;
    std::optional<Wait> wait;
    bool operator==(const Ready&) const = default;
  };
  struct Installing {
    std::string version;
    bool operator==(const Installing&) const = default;
  };
  bool operator==(const StateKinds&) const = default;
};

struct State
    : StateKinds,
      agent::errors::OneOf<StateKinds::Unavailable, StateKinds::Idle, StateKinds::Checking, StateKinds::Downloading,
                           StateKinds::Failed, StateKinds::Ready, StateKinds::Installing> {
  using OneOf::OneOf;
  State() : OneOf(Idle{}) {}
  bool operator==(const State&) const = default;
};

}  // namespace tray::update
