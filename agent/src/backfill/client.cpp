/*
 * Sends the processor requests of one older-log upload and sorts their answers into the results
 * the upload acts on. Every request goes through call, which clears the per-call state and hands
 * upload::send_with_pass two hooks: get_pass, which records a sign-out, and send, which records
 * the answer's retry-after. status_try and piece build on call, and status and pass wrap single
 * attempts in retried from the header. retried reports each transient failure to failed, which
 * consults backoff_ and the last retry_after_, and each success to cleared.
 */
#include "backfill/client.h"

#include <fmt/format.h>

#include "api.h"
#include "text.h"

namespace agent::backfill {

// The upload only ever holds one of the three kinds, so once SignedOut and Stopped are ruled out
// the value is taken to be KeepingProgress.
std::string BackfillError::display() const {
  if (const auto* out = get_if<SignedOut>()) return out->text;
  if (get_if<Stopped>()) return "stopped";
  const auto& keeping = *get_if<KeepingProgress>();
  return fmt::format("keeping the backfill's progress in {}: {}", text::path_text(keeping.path), keeping.error);
}

Client::Client(const Options& options)
    : transport_(options.client.http(options.timeout)), passes_(options.passes), stop_(options.stop) {}

http::Outcome Client::send(const http::Request& request) {
  auto outcome = transport_.send(request);
  // Cleared on every send, so an answer without the header never waits by an earlier answer's
  // retry-after; a failed transport outcome leaves it empty.
  retry_after_.reset();
  if (outcome) {
    if (auto after = outcome->header("retry-after")) retry_after_ = api::retry_after_seconds(after);
  }
  return outcome;
}

std::expected<upload::Pass, std::string> Client::get_pass(upload::PassWanted wanted) {
  auto got = wanted == upload::PassWanted::Current ? passes_.current() : passes_.refresh();
  if (got) return std::move(*got);
  // A failure of the pass source is no answer of the processor's.
  retry_after_.reset();
  // send_with_pass sees only the text, so the sign-out is kept here for call to tell apart from a
  // transient failure.
  if (got.error().is_signed_out()) signed_out_ = got.error().text;
  return std::unexpected(got.error().text);
}

std::expected<upload::Sent, CallError> Client::call(const upload::MakeRequest& make) {
  // Both fields describe only the call in progress, so each call starts with them empty.
  signed_out_.reset();
  retry_after_.reset();
  auto sent = upload::send_with_pass([this](upload::PassWanted wanted) { return get_pass(wanted); },
                                     [this](const http::Request& request) { return send(request); }, make);
  // A sign-out seen at any point in the call wins over whatever send_with_pass returned, even over
  // an answer.
  if (signed_out_) return std::unexpected(CallError{true, *signed_out_});
  if (!sent) return std::unexpected(CallError{false, std::move(sent.error())});
  return std::move(*sent);
}

std::expected<std::vector<FileStatus>, CallError> Client::status_try() {
  auto sent = call([](const upload::Pass& pass) { return upload::status_request(pass); });
  if (!sent) return std::unexpected(std::move(sent.error()));
  // An answer that can't be read as a status is treated as transient (signed_out false), so status
  // retries it.
  auto files = upload::read_status(sent->url, sent->answer);
  if (!files) return std::unexpected(CallError{false, std::move(files.error())});
  return std::move(*files);
}

std::expected<Sent, CallError> Client::piece(std::string_view name, std::uint64_t offset,
                                             const std::string& compressed) {
  auto sent = call([&](const upload::Pass& pass) { return upload::piece_request(pass, name, offset, compressed); });
  if (!sent) return std::unexpected(std::move(sent.error()));
  const auto status = sent->answer.status;
  // These statuses are checked before the answer is read as a piece and come back as a Sent value,
  // not a CallError, so retried never repeats them.
  if (status == 400 || status == 413 || status == 415) {
    return Sent{Sent::Refused{fmt::format("{} {}", status, upload::error_text(sent->answer))}};
  }
  auto piece = upload::read_piece(sent->url, sent->answer);
  if (!piece) return std::unexpected(CallError{false, std::move(piece.error())});
  // Maps each upload::Piece kind to the Sent kind of the same meaning, carrying the byte count
  // where there is one.
  struct Visitor {
    Sent operator()(const upload::Piece::Accepted& a) const { return {Sent::Stored{a.bytes}}; }
    Sent operator()(const upload::Piece::Behind& b) const { return {Sent::Behind{b.bytes}}; }
    Sent operator()(const upload::Piece::Differs&) const { return {Sent::Differs{}}; }
    Sent operator()(const upload::Piece::Finished&) const { return {Sent::Finished{}}; }
  };
  return piece->visit(Visitor{});
}

std::expected<std::vector<FileStatus>, BackfillError> Client::status(const Sleeper& sleeper, const Sink& sink) {
  return retried([this] { return status_try(); }, sleeper, sink);
}

std::expected<upload::Pass, BackfillError> Client::pass(const Sleeper& sleeper, const Sink& sink) {
  // Asks only for the current pass, never a refreshed one, and sends nothing, so a failure here is
  // the pass source's alone.
  return retried(
      [this]() -> std::expected<upload::Pass, CallError> {
        auto got = passes_.current();
        if (got) return std::move(*got);
        // A failure of the pass source is no answer of the processor's.
        retry_after_.reset();
        return std::unexpected(CallError{got.error().is_signed_out(), std::move(got.error().text)});
      },
      sleeper, sink);
}

void Client::failed(std::string_view text, const Sleeper& sleeper, const Sink& sink) {
  // backoff_ decides whether this text is new enough to tell and how long to wait, taking the last
  // answer's retry-after into account; without a sleeper the next attempt follows at once.
  auto failure = backoff_.fail(text, retry_after_);
  if (failure.tell && sink) sink(Event{Event::Retrying{std::string(text)}});
  if (sleeper) sleeper(failure.wait);
}

void Client::cleared(const Sink& sink) {
  // backoff_.succeed() decides whether a told failure is being cleared, so Cleared goes out once
  // per run of failures, not after every success.
  if (backoff_.succeed() && sink) sink(Event{Event::Cleared{}});
}

}  // namespace agent::backfill
