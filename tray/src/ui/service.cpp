/*
 * Adapts the agent's service handle to the ServiceLink interface. agent_service returns a starter
 * that spawns the service thread with the configuration and both callbacks, then wraps the handle
 * so that send and quit forward to it, or turns a spawn failure into its system error text.
 */
#include "ui/service.h"

#include "errors.h"
#include "service/thread.h"

namespace tray::ui {
namespace {

class AgentService final : public ServiceLink {
 public:
  explicit AgentService(agent::service::Handle handle) : handle_(std::move(handle)) {}
  bool send(agent::service::Command command) override { return handle_.send(std::move(command)); }
  bool quit(std::chrono::milliseconds timeout) override { return handle_.quit(timeout); }

 private:
  agent::service::Handle handle_;
};

}  // namespace

StartService agent_service() {
  return [](agent::service::Config config, OnSnapshot on_snapshot,
            OnEnd on_end) -> std::expected<std::unique_ptr<ServiceLink>, std::string> {
    auto handle = agent::service::spawn(std::move(config), std::move(on_snapshot), std::move(on_end));
    if (!handle) return std::unexpected(agent::errors::system_text(handle.error()));
    return std::make_unique<AgentService>(std::move(*handle));
  };
}

}  // namespace tray::ui
