/*
 * Wraps the codesign program behind a CommandRunner so tests can feed it recorded output.
 * signing_requirement runs it once on the running bundle and keeps the designated requirement only
 * when it names a team. signature_test captures the runner and that requirement in a closure that
 * checks a candidate bundle, turning a failed launch or a non-zero exit into an error text.
 */
#include "update/codesign.h"

#include <fmt/format.h>

#include "errors.h"
#include "text.h"
#include "update/install.h"

namespace tray::update {

CommandRunner system_runner() {
  return [](const std::string& program, const std::vector<std::string>& args) {
    return agent::platform::run(program, args);
  };
}

std::optional<std::string> signing_requirement(const std::filesystem::path& bundle, const CommandRunner& run,
                                               const std::function<void(const std::string&)>& log) {
  auto ran = run(codesign_program, {"-d", "-r-", bundle.native()});
  if (!ran) {
    log(fmt::format("can't read Morvish's own signature ({}): updates install only when asked",
                    agent::errors::system_text(ran.error())));
    return std::nullopt;
  }
  // The exit status says nothing useful here: the requirement is in the text.
  const std::string text = agent::text::lossy_utf8(ran->out) + "\n" + agent::text::lossy_utf8(ran->err);
  auto requirement = install::designated_requirement(text);
  if (requirement && install::names_a_team(*requirement)) return requirement;
  log("this Morvish isn't signed with a Developer ID: an update installs only when asked");
  return std::nullopt;
}

install::SignatureTest signature_test(CommandRunner run, std::optional<std::string> requirement) {
  return [run = std::move(run), requirement = std::move(requirement)](
             const std::filesystem::path& bundle) -> std::expected<void, std::string> {
    auto ran = run(codesign_program, install::codesign_verify_args(bundle, requirement));
    if (!ran) return std::unexpected(fmt::format("codesign couldn't run: {}", agent::errors::system_text(ran.error())));
    if (!ran->success())
      return std::unexpected(fmt::format("codesign: {}", agent::text::trim_white(agent::text::lossy_utf8(ran->err))));
    return {};
  };
}

}  // namespace tray::update
