// The agent API's answers: every record read from any body, and the helpers
// that read a refusal's reason and a "retry-after" value.
#include "api.h"
#include "support.h"

namespace {

template <typename Record>
void read(std::string_view body) {
  auto record = Record::read(body);
  (void)record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz_support::bytes(data, size);
  read<agent::api::LoginStarted>(body);
  read<agent::api::SignedIn>(body);
  read<agent::api::AgentMe>(body);
  read<agent::api::AgentSession>(body);
  read<agent::api::BackfillSession>(body);
  read<agent::api::UploadPass>(body);
  read<agent::api::CharacterDataStored>(body);
  if (auto parsed = agent::json_io::parse(body)) (void)agent::api::read_user(parsed->value);

  (void)agent::api::detail(body);
  (void)agent::api::normalize(body);
  const auto seconds = agent::api::retry_after_seconds(std::string(body));
  (void)seconds;
  return 0;
}
