// Getting the update manifest and packages: only from the update server's
// HTTPS origin, with no redirect followed, each with its byte limit and
// whole-request timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http.h"
#include "update/update_error.h"

namespace testing_support {
struct UpdateFetcher;
}

namespace tray::update {

// The update server's host name: its HTTPS origin is "https://" and this.
inline constexpr std::string_view update_host = "updates.morvish.app";

inline constexpr std::size_t manifest_limit = 262'144;  // 256 KiB
inline constexpr std::chrono::seconds manifest_timeout{30};
inline constexpr std::size_t package_limit = 67'108'864;  // 64 MiB
inline constexpr std::chrono::seconds package_timeout{900};

class Fetcher {
 public:
  // The status-bar application's getter: its User-Agent, and addresses on
  // the update server's HTTPS origin only.
  Fetcher() = default;

  std::string user_agent() const { return client_.user_agent(); }
  // The server's host name, as NotOnHost names it.
  const std::string& host() const { return host_; }
  // "https://updates.morvish.app/latest/update.json".
  std::string manifest_address() const;

  // The body of a 200 answer to GET url. The address must begin with the
  // server's origin and a "/" (no other host, port or user information);
  // any other status, a redirection included, is an error, and so is a body
  // over max_bytes.
  [[nodiscard]] std::expected<std::string, UpdateError> get(const std::string& url, std::size_t max_bytes,
                                                            std::chrono::seconds timeout) const;

 private:
  // Tests point a getter at a stand-in server on 127.0.0.1 over plain HTTP;
  // nothing else can.
  friend struct testing_support::UpdateFetcher;
  Fetcher(std::string scheme, std::string host) : scheme_(std::move(scheme)), host_(std::move(host)) {}

  std::string scheme_ = "https";
  std::string host_ = std::string(update_host);
  agent::http::Client client_ = agent::http::Client::Tray;
};

}  // namespace tray::update
