// The one way a test points the update getter at the update server stand-in
// (plain HTTP on 127.0.0.1); the application's own getter only ever speaks
// HTTPS to the update server.
#pragma once

#include "testing/update_server.h"
#include "update/fetch.h"

namespace testing_support {

struct UpdateFetcher {
  static tray::update::Fetcher at(const UpdateServer& server) { return tray::update::Fetcher("http", server.host()); }
};

}  // namespace testing_support
