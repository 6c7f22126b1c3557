/*
 * Carries out the device sign-in and the checks around it, on top of api::Server, the stored
 * credentials and the platform's opener. Pending::start asks the server for a sign-in, tries to
 * open its approval page and turns the server's expiry and poll interval into a monotonic deadline
 * and a wait. The caller then calls poll() again and again, sleeping for the wait each result
 * gives, until it returns a sign-in or an error. check() and logout() both first read the
 * credentials stored for the server and pass a credentials error back unchanged. Numbers from the
 * server saturate instead of overflowing.
 */
#include "login.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform.h"
#include "text.h"

namespace agent::login {
namespace {

// C0 controls, DEL and the C1 range (0x7F through 0x9F) count as control characters;
// device_name_from drops each one, so a tab or line feed in a host name never reaches the server.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Whole seconds from a server number, saturated.
std::chrono::seconds seconds_from(std::uint64_t n) {
  // This is the signed rep's largest value as a u64. A server number above it, such as 2^64-1,
  // becomes that largest value instead of wrapping to a negative count.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(n > most ? std::numeric_limits<std::chrono::seconds::rep>::max()
                                       : static_cast<std::chrono::seconds::rep>(n));
}

std::chrono::seconds add_saturated(std::chrono::seconds a, std::chrono::seconds b) {
  std::chrono::seconds::rep sum;
  // Only overflow upward is caught. A positive increment, such as the five seconds added on a
  // slow-down, can cause nothing else.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) sum = std::numeric_limits<std::chrono::seconds::rep>::max();
  return std::chrono::seconds(sum);
}

// now + seconds; a deadline beyond the clock's range is never reached.
clock::Monotonic::time_point deadline_after(clock::Monotonic::time_point now, std::uint64_t seconds) {
  using clock::Monotonic;
  auto room = Monotonic::time_point::max() - now;
  auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // The room left before the clock's end is cut down to whole seconds, and a wait equal to it
  // counts as too far. With 10.7 s of room, 9 s gives now + 9 s, while 10 s gives
  // time_point::max(), a deadline that is never reached.
  if (room_seconds < 0 || seconds >= static_cast<std::uint64_t>(room_seconds)) return Monotonic::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Only an address that is_web_address accepts is handed to the browser. Any other address gives an
// error text instead, which start() keeps as not_opened.
[[nodiscard]] std::expected<void, std::string> open_approval(const api::LoginStarted& answer, const Browser& browser) {
  if (!is_web_address(answer.verification_uri_complete)) {
    return std::unexpected(std::string("not an http(s) address, so not opened"));
  }
  return browser.open(answer.verification_uri_complete);
}

}  // namespace

std::string LoginError::display() const {
  // An ApiError shows its own text. The other two alternatives have fixed texts, so the last line
  // covers Expired.
  if (const auto* api = get_if<api::ApiError>()) return api->display();
  if (is<Denied>()) return "the sign-in was denied on the dashboard";
  return "the sign-in expired before it was approved: run morvish-agent login again";
}

Pending::Pending(api::LoginStarted answer, std::optional<std::string> not_opened, clock::Monotonic::time_point deadline,
                 std::chrono::seconds wait)
    : answer_(std::move(answer)), not_opened_(std::move(not_opened)), deadline_(deadline), wait_(wait) {}

std::expected<Pending, LoginError> Pending::start(const api::Server& server, std::string_view device_name,
                                                  const Browser& browser, const clock::Clock& clock) {
  auto started = server.start_login(device_name);
  // A server that won't start the sign-in ends it at once. A page that won't open only leaves a
  // note in not_opened, and the sign-in goes on.
  if (!started) return std::unexpected(LoginError(started.error()));
  auto opened = open_approval(*started, browser);
  std::optional<std::string> not_opened;
  if (!opened) not_opened = opened.error();
  // The deadline comes from the server's expires_in, measured on the monotonic clock, so changes
  // to the wall clock don't move it.
  auto deadline = deadline_after(clock.monotonic(), started->expires_in);
  auto wait = seconds_from(started->interval);
  return Pending(std::move(*started), std::move(not_opened), deadline, wait);
}

std::expected<void, std::string> Pending::open_again(const Browser& browser) const {
  return open_approval(answer_, browser);
}

std::expected<Polled, LoginError> Pending::poll(const api::Server& server, const clock::Clock& clock) {
  auto polled = server.poll_token(answer_.device_code);
  // This is read after the request returns, so time spent on a slow request counts against the
  // deadline.
  bool in_time = clock.monotonic() < deadline_;
  if (!polled) {
    const api::ApiError& error = polled.error();
    // A passing failure is retried until the deadline; a refusal ends it.
    if (error.kind != api::ApiError::Kind::Failed) return std::unexpected(LoginError(error));
    if (!in_time) return std::unexpected(LoginError(LoginError::Expired{}));
    return Polled{Polled::Retry{error, wait_}};
  }
  using Kind = api::TokenPoll::Kind;
  switch (polled->kind) {
    case Kind::Pending: return Polled{Polled::Wait{wait_}};
    // The extra five seconds stay in wait_, so each slow-down adds to the ones before: an interval
    // of 5 s becomes 10 s, then 15 s, for every later poll.
    case Kind::SlowDown: wait_ = add_saturated(wait_, std::chrono::seconds(5)); return Polled{Polled::Wait{wait_}};
    case Kind::Denied: return std::unexpected(LoginError(LoginError::Denied{}));
    case Kind::Expired: return std::unexpected(LoginError(LoginError::Expired{}));
    case Kind::TooManyRequests: {
      // A rate limit past the deadline ends the sign-in as expired. Otherwise it is logged as a
      // refusal with status 429 and polled again after the larger of the current wait and the
      // server's wait; wait_ itself is left unchanged.
      if (!in_time) return std::unexpected(LoginError(LoginError::Expired{}));
      auto note = api::ApiError::refused(fmt::format("{}/v1/agent/token", server.base()), 429,
                                         fmt::format("too many requests: asking again in {} s", polled->wait_seconds));
      return Polled{Polled::Retry{std::move(note), std::max(wait_, seconds_from(polled->wait_seconds))}};
    }
    case Kind::SignedIn: break;
  }
  // An answer of kind SignedIn that carries no sign-in is taken as a failure, which ends the
  // sign-in like any other error.
  if (!polled->signed_in) return std::unexpected(LoginError(api::ApiError::failed("no sign-in in the answer")));
  api::SignedIn& in = *polled->signed_in;
  // The credentials are stamped with the system clock's Unix seconds and are not stored here.
  return Polled{
      Polled::SignedIn{credentials::Credentials{server.base(), std::move(in.token), std::move(in.user),
                                                std::move(in.device_name), clock::unix_seconds(clock.system())}}};
}

std::expected<Checked, credentials::CredentialsError> check(const api::Server& server,
                                                            const std::filesystem::path& folder) {
  auto stored = credentials::load_from(folder, server.given());
  if (!stored) return std::unexpected(stored.error());
  // With no stored sign-in the server is never asked. A token the server reports as signed out
  // gives SignedOut; any other failure gives Unverified and keeps the credentials, so a refused
  // sign-in can be told apart from a server that couldn't be reached.
  if (!*stored) return Checked{Checked::NotSignedIn{}};
  credentials::Credentials& signed_in = **stored;
  auto me = server.me(signed_in.token);
  if (me) return Checked{Checked::SignedIn{std::move(signed_in), std::move(*me)}};
  if (me.error().is_signed_out()) return Checked{Checked::SignedOut{std::move(signed_in)}};
  return Checked{Checked::Unverified{std::move(signed_in), me.error()}};
}

std::expected<LoggedOut, credentials::CredentialsError> logout(const api::Server& server,
                                                               const std::filesystem::path& folder) {
  auto stored = credentials::load_from(folder, server.given());
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return LoggedOut{LoggedOut::NotSignedIn{}};
  // The server is told while the token is still at hand. Its answer is looked at only after the
  // deletion, so a failed request never keeps the sign-in on disk.
  auto told = server.logout((*stored)->token);
  // The local sign-in goes whatever the server said.
  auto deleted = credentials::delete_from(folder, server.given());
  // A failure to delete is returned even when the server has already ended the sign-in.
  if (!deleted) return std::unexpected(deleted.error());
  api::User user = std::move((*stored)->user);
  // A server that no longer knows the token counts as signed out, the same as one that accepted
  // the request.
  if (told || told.error().is_signed_out()) return LoggedOut{LoggedOut::SignedOut{std::move(user)}};
  return LoggedOut{LoggedOut::SignedOutLocally{std::move(user), told.error()}};
}

std::expected<void, std::string> SystemBrowser::open(std::string_view address) const {
  return platform::open_with_system(address);
}

std::string device_name_from(std::string_view raw) {
  // Invalid bytes are replaced and blanks trimmed before the suffix is checked, so " mac.local "
  // gives "mac". The suffix check is case-sensitive and removes one ".local" only.
  std::string valid = text::lossy_utf8(raw);
  std::string_view name = text::trim_white(valid);
  constexpr std::string_view local = ".local";
  if (name.size() >= local.size() && name.ends_with(local)) name.remove_suffix(local.size());
  std::string out;
  std::size_t kept = 0;
  // next_char moves i past one whole character, and kept counts characters, not bytes, so the
  // limit of 64 never splits a multibyte character. Dropped control characters don't count toward
  // it.
  for (std::size_t i = 0; i < name.size() && kept < 64;) {
    std::size_t at = i;
    if (!is_control(text::next_char(name, i))) {
      out.append(name.substr(at, i - at));
      ++kept;
    }
  }
  return out.empty() ? std::string("this computer") : out;
}

std::string device_name() {
  // COMPUTERNAME is used only when it is valid UTF-8; otherwise the name comes from running
  // hostname.
  if (const char* set = std::getenv("COMPUTERNAME"); set && text::is_valid_utf8(set)) {
    return device_name_from(set);
  }
  auto ran = platform::run("hostname", {});
  // If hostname can't run or fails, the result is the fallback "this computer". A line feed at the
  // end of its output is a control character and is dropped.
  if (!ran || !ran->success()) return device_name_from("");
  return device_name_from(ran->out);
}

bool is_web_address(std::string_view text) {
  std::string_view rest = text::trim_white_start(text);
  return starts_with_ignoring_case(rest, "http://") || starts_with_ignoring_case(rest, "https://");
}

}  // namespace agent::login
