// Upload sessions and their passes: the agent API's implementation of the
// uploaders' pass source. It opens sessions, keeps the current pass and
// renews it before it runs out, falling back on the old one while it's good.
#pragma once

#include <cstdint>
#include <string_view>

namespace agent::session {

// The lifetime of a pass in whole seconds, read from its iat and exp claims
// without checking any signature; 3600 when they can't be read.
std::uint64_t lifetime(std::string_view pass);

}  // namespace agent::session
