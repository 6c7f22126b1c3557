// The application's seam to the agent's service thread: start it with a
// configuration and two callbacks, send it commands, ask it to quit. The
// real one is agent::service::spawn and its Handle; tests give a fake.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "service/command.h"
#include "service/config.h"
#include "service/snapshot.h"

namespace tray::ui {

class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // Queues the command: false once the service thread is gone.
  virtual bool send(agent::service::Command command) = 0;
  // Sends Quit and waits up to the timeout for the thread to end: true when
  // it ended in time.
  virtual bool quit(std::chrono::milliseconds timeout) = 0;
};

// Both run on the service thread.
using OnSnapshot = std::function<void(agent::service::Snapshot)>;
using OnEnd = std::function<void(bool crashed)>;

// Starts a service thread; the error is the text of why it couldn't start.
using StartService = std::function<std::expected<std::unique_ptr<ServiceLink>, std::string>(
    agent::service::Config config, OnSnapshot on_snapshot, OnEnd on_end)>;

// The agent's own service thread.
StartService agent_service();

}  // namespace tray::ui
