// The seam between the uploaders and the agent API's upload sessions: a source
// of upload passes. The service's implementation asks the agent API; tests
// give their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace agent::upload {

// What a source gives out: the session, where to send, and the bearer pass.
struct Pass {
  std::string session_id;
  std::string processor;
  std::string token;
  bool operator==(const Pass&) const = default;
};

// The backfill session a source opened.
struct Opened {
  std::string session_id;
  std::string visibility;
  std::string dashboard_url;
  bool operator==(const Opened&) const = default;
};

// Why no pass could be had, with the agent API error's display text.
struct PassError {
  enum class Kind { SignedOut, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  [[nodiscard]] static PassError signed_out(std::string text) { return {Kind::SignedOut, std::move(text)}; }
  [[nodiscard]] static PassError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is_signed_out() const { return kind == Kind::SignedOut; }
  const std::string& display() const { return text; }
  bool operator==(const PassError&) const = default;
};

using PassResult = std::expected<Pass, PassError>;

class PassSource {
 public:
  virtual ~PassSource() = default;
  // A readable description for diagnostics; never shows a token or a pass.
  virtual std::string debug() const = 0;
  // The pass to use now; may ask the agent API.
  [[nodiscard]] virtual PassResult current() = 0;
  // A fresh pass for the session in use, after the processor refused one.
  [[nodiscard]] virtual PassResult refresh() = 0;
  // A pass for a new upload session.
  [[nodiscard]] virtual PassResult restart() = 0;
  // The backfill session this source opened, if any; never asks the server.
  virtual std::optional<Opened> opened() const = 0;
};

}  // namespace agent::upload
