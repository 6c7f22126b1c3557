// The account record of the agent API, on its own so that the stored sign-in
// can hold one without pulling in the whole API client.
#pragma once

#include <string>

namespace agent::api {

// An account: its id (a JSON string, never a number) and the name shown to
// the user and in log lines.
struct User {
  std::string id;
  std::string display_name;

  bool operator==(const User&) const = default;
};

}  // namespace agent::api
