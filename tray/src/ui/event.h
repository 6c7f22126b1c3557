// The events other code posts into the application's loop: the service's
// snapshots and end, menu clicks, the Settings page's messages, a
// termination request and the update thread's results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "errors.h"
#include "platform/loop.h"
#include "service/snapshot.h"
#include "update/check.h"
#include "window/page.h"

namespace tray::ui {

// What the update thread "morvish-update" posts about one check.
using CheckResult = update::CheckResult;

struct UserEventKinds {
  // One snapshot of the service started as `generation`; on the heap so the
  // event stays small.
  struct Snapshot {
    std::uint64_t generation = 0;
    std::unique_ptr<agent::service::Snapshot> snapshot;
  };
  // The service thread of `generation` ended.
  struct ServiceEnded {
    std::uint64_t generation = 0;
    bool crashed = false;
  };
  // A menu item was chosen, by its text id.
  struct MenuClicked {
    std::string id;
  };
  // A message of the Settings page.
  struct Window {
    window::Message message;
  };
  // The first termination signal.
  struct AskedToEnd {};
  // An update check's outcome.
  using UpdateResult = CheckResult;
  bool operator==(const UserEventKinds&) const = default;
};

struct UserEvent
    : UserEventKinds,
      agent::errors::OneOf<UserEventKinds::Snapshot, UserEventKinds::ServiceEnded, UserEventKinds::MenuClicked,
                           UserEventKinds::Window, UserEventKinds::AskedToEnd, UserEventKinds::UpdateResult> {
  using OneOf::OneOf;
  bool operator==(const UserEvent&) const = default;
};

using Proxy = platform::Proxy<UserEvent>;
using Event = platform::Event<UserEvent>;

}  // namespace tray::ui
