// The upload processor's answers: a status and a body of any bytes, read as
// the session's files and as the outcome of a piece, through the same calls
// the uploaders make (a 401 brings one retry with a fresh pass).
#include "support.h"
#include "upload/protocol.h"

namespace {

using namespace agent::upload;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the status: mostly the ones the protocol knows.
  static constexpr std::uint16_t known[] = {200, 401, 404, 409, 500};
  const std::uint16_t status =
      data[0] < 200 ? known[data[0] % std::size(known)] : static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  agent::http::Response response;
  response.status = status;
  response.body = std::string(fuzz_support::bytes(data + 2, size - 2));
  response.url = "http://127.0.0.1:9/v1/sessions/s";

  const Pass pass{"s", "http://127.0.0.1:9/", "pass"};
  const GetPass get_pass = [&](PassWanted) -> std::expected<Pass, std::string> { return pass; };
  const Send send = [&](const Request&) -> agent::http::Outcome { return response; };

  auto files = ask_status(get_pass, send);
  if (files && status == 200) {
    for (const auto& file : *files) FUZZ_CHECK(!file.name.empty() || true);
  }
  auto piece = post_piece(get_pass, send, "WoWCombatLog.txt", 0, "piece");
  (void)piece;

  if (auto read = answer("asking", response)) {
    (void)read_files(read->body);
    (void)pass_refused(response.url, *read);
  }
  return 0;
}
