// Upload sessions and their passes: the agent API's implementation of the
// uploaders' pass source. It opens sessions, keeps the current pass and
// renews it before it runs out, falling back on the old one while it's good.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "clock.h"
#include "upload/pass.h"

namespace agent::upload {

// The lifetime of a pass in whole seconds, read from its iat and exp claims
// without checking any signature; 3600 when they can't be read.
std::uint64_t lifetime(std::string_view pass);

// A pass is renewed once less than this is left of it.
inline constexpr std::uint64_t renew_margin_seconds = 300;

// The session in use and its pass.
struct Held {
  std::string session_id;
  std::string processor;  // the override when set, else the server's
  std::string pass;
  clock::System::time_point got_at;  // on this computer's clock
  std::uint64_t lifetime = 0;        // whole seconds

  bool operator==(const Held&) const = default;
};

// The sign-out of an API error, or a plain failure, with its display text.
[[nodiscard]] PassError pass_error(const api::ApiError& error);

// Passes from the agent API. With visibility set it opens backfill sessions
// of that visibility, else live upload sessions. Used from one thread.
class ServerPasses final : public PassSource {
 public:
  ServerPasses(api::Server server, std::string token, std::optional<std::string> processor = std::nullopt,
               std::optional<std::string> visibility = std::nullopt, const clock::Clock& clock = clock::real());

  std::string debug() const override;
  [[nodiscard]] PassResult current() override;
  [[nodiscard]] PassResult refresh() override;
  [[nodiscard]] PassResult restart() override;
  std::optional<Opened> opened() const override;

  // Opens a new backfill session with the visibility (or "party") and holds
  // it; on failure nothing changes.
  [[nodiscard]] std::expected<api::BackfillSession, api::ApiError> start_backfill();
  // Holds a session opened earlier, without asking the server; the next
  // current() asks for a fresh pass for it.
  void resume_backfill(std::string session_id, std::string processor);

  const std::optional<Held>& held() const { return held_; }

 private:
  void hold(std::string session_id, std::string processor, std::string pass);
  [[nodiscard]] std::expected<Pass, api::ApiError> pass() const;
  [[nodiscard]] std::expected<Pass, api::ApiError> start_anew();
  [[nodiscard]] std::expected<Pass, api::ApiError> refreshed();

  api::Server server_;
  std::string token_;
  std::optional<std::string> processor_;
  std::optional<Held> held_;
  std::optional<std::string> visibility_;
  std::optional<Opened> opened_;
  const clock::Clock* clock_;
};

}  // namespace agent::upload
