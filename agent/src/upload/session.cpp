#include "upload/session.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <sodium.h>

#include "json_io.h"

namespace agent::upload {
namespace {

constexpr std::uint64_t default_lifetime = 3600;
constexpr std::int64_t ns_per_second = 1'000'000'000;

// exp - iat from one base64url (unpadded) segment holding a JSON object, when
// both claims are whole numbers that fit 64 signed bits and exp is later.
std::optional<std::uint64_t> claims_lifetime(std::string_view segment) {
  std::string bytes(segment.size(), '\0');
  std::size_t length = 0;
  // Strict: the URL-safe alphabet, no padding, unused trailing bits zero, and
  // every character consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), segment.data(), segment.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  auto parsed = json_io::parse(bytes);
  if (!parsed) return std::nullopt;
  auto iat = json_io::get_i64(parsed->value, "iat");
  auto exp = json_io::get_i64(parsed->value, "exp");
  if (!iat || !exp || *exp <= *iat) return std::nullopt;
  // The difference of two signed 64-bit values always fits 64 unsigned bits.
  return static_cast<std::uint64_t>(*exp) - static_cast<std::uint64_t>(*iat);
}

}  // namespace

std::uint64_t lifetime(std::string_view pass) {
  auto dot = pass.find('.');
  if (dot == std::string_view::npos) return default_lifetime;
  if (auto seconds = claims_lifetime(pass.substr(0, dot))) return *seconds;
  // A standard JSON Web Token carries its claims in the second part, after
  // the header: read them there when the first part holds none.
  std::string_view rest = pass.substr(dot + 1);
  if (auto seconds = claims_lifetime(rest.substr(0, rest.find('.')))) return *seconds;
  return default_lifetime;
}

namespace {

// Nanoseconds of wall-clock time from then to now; a clock that went back
// counts as none, and a span too long to hold saturates.
std::int64_t elapsed_ns(clock::System::time_point then, clock::System::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  std::int64_t a = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t b = duration_cast<nanoseconds>(then.time_since_epoch()).count();
  if (a <= b) return 0;
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return std::numeric_limits<std::int64_t>::max();
  return d;
}

// What is left of a pass, in nanoseconds (negative once it has run out).
// Lifetimes too long to count in nanoseconds saturate at about 292 years.
std::int64_t left_ns(std::uint64_t lifetime, std::int64_t elapsed) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / ns_per_second);
  std::int64_t total =
      lifetime > most ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(lifetime) * ns_per_second;
  return total - elapsed;  // both are 0 or more: no overflow
}

}  // namespace

PassError pass_error(const api::ApiError& error) {
  if (error.is_signed_out()) return PassError::signed_out(error.display());
  return PassError::failed(error.display());
}

ServerPasses::ServerPasses(api::Server server, std::string token, std::optional<std::string> processor,
                           std::optional<std::string> visibility, const clock::Clock& clock)
    : server_(std::move(server)),
      token_(std::move(token)),
      processor_(std::move(processor)),
      visibility_(std::move(visibility)),
      clock_(&clock) {}

std::string ServerPasses::debug() const {
  return fmt::format("ServerPasses {{ server: {:?}, token: \"<redacted>\", processor: {}, session: {}, .. }}",
                     http::shown_address(server_.base()),
                     processor_ ? fmt::format("{:?}", http::shown_address(*processor_)) : "None",
                     held_ ? fmt::format("{:?}", held_->session_id) : "None");
}

void ServerPasses::hold(std::string session_id, std::string processor, std::string pass) {
  std::uint64_t seconds = lifetime(pass);
  held_ = Held{std::move(session_id), processor_ ? *processor_ : std::move(processor), std::move(pass),
               clock_->system(), seconds};
}

std::expected<Pass, api::ApiError> ServerPasses::pass() const {
  if (!held_) return std::unexpected(api::ApiError::failed("no session yet"));
  return Pass{held_->session_id, held_->processor, held_->pass};
}

std::expected<api::BackfillSession, api::ApiError> ServerPasses::start_backfill() {
  auto started = server_.start_backfill(token_, visibility_ ? *visibility_ : "party");
  if (!started) return std::unexpected(started.error());
  hold(started->session_id, started->processor_url, started->pass);
  opened_ = Opened{started->session_id, started->visibility, started->dashboard_url};
  return *started;
}

void ServerPasses::resume_backfill(std::string session_id, std::string processor) {
  held_ =
      Held{std::move(session_id), processor_ ? *processor_ : std::move(processor), std::string(), clock_->system(), 0};
}

std::expected<Pass, api::ApiError> ServerPasses::start_anew() {
  if (visibility_) {
    auto started = start_backfill();
    if (!started) return std::unexpected(started.error());
    return pass();
  }
  auto started = server_.start_session(token_);
  if (!started) return std::unexpected(started.error());
  hold(started->session_id, started->processor_url, started->pass);
  return pass();
}

std::expected<Pass, api::ApiError> ServerPasses::refreshed() {
  if (!held_) return start_anew();
  auto fresh = server_.refresh_pass(token_, held_->session_id);
  if (fresh) {
    held_->pass = fresh->pass;
    held_->got_at = clock_->system();
    held_->lifetime = lifetime(held_->pass);
    return pass();
  }
  // The server no longer knows the session: open another.
  if (fresh.error().is_refused(404)) return start_anew();
  return std::unexpected(fresh.error());
}

PassResult ServerPasses::current() {
  if (!held_) {
    auto started = start_anew();
    if (!started) return std::unexpected(pass_error(started.error()));
    return *started;
  }
  std::int64_t left = left_ns(held_->lifetime, elapsed_ns(held_->got_at, clock_->system()));
  if (left >= static_cast<std::int64_t>(renew_margin_seconds) * ns_per_second) {
    return Pass{held_->session_id, held_->processor, held_->pass};
  }
  // Less than the margin left: renew, keeping the old pass while it's good.
  std::optional<Pass> fallback;
  if (left > 0) fallback = Pass{held_->session_id, held_->processor, held_->pass};
  auto fresh = refreshed();
  if (fresh) return *fresh;
  if (fresh.error().is_signed_out() || !fallback) return std::unexpected(pass_error(fresh.error()));
  return *fallback;
}

PassResult ServerPasses::refresh() {
  auto fresh = refreshed();
  if (!fresh) return std::unexpected(pass_error(fresh.error()));
  return *fresh;
}

PassResult ServerPasses::restart() {
  auto started = start_anew();
  if (!started) return std::unexpected(pass_error(started.error()));
  return *started;
}

std::optional<Opened> ServerPasses::opened() const { return opened_; }

}  // namespace agent::upload
