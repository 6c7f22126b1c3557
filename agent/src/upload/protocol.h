// The upload processor's protocol: the session status and piece requests,
// reading the processor's answers, the name a log gets on the processor, the
// compression of a piece, and what an uploader reports to its caller.
//
// Requests are described as values and sent through a caller's function, so
// that the protocol holds no HTTP client of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.h"
#include "http.h"
#include "json_io.h"
#include "upload/pass.h"

namespace agent::upload {

// One file of a session as the processor reports it.
struct FileStatus {
  std::string name;
  std::uint64_t bytes = 0;
  bool finished = false;
  // Why the processor couldn't read the file, when it says (the older-log
  // upload reports it; the live upload has no use for it).
  std::optional<std::string> error;

  bool operator==(const FileStatus&) const = default;
};

// A message from an uploader to its caller, who logs it.
struct NoticeKinds {
  struct Info {
    std::string text;
    bool operator==(const Info&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  struct Recovered {
    bool operator==(const Recovered&) const = default;
  };
  bool operator==(const NoticeKinds&) const = default;
};

class Notice : public NoticeKinds,
               public errors::OneOf<NoticeKinds::Info, NoticeKinds::Failed, NoticeKinds::Recovered> {
 public:
  using OneOf::OneOf;

  // The line the caller logs: the text, "{}; retrying", or "recovered".
  std::string log_line() const;

  bool operator==(const Notice&) const = default;
};

// The logs folder as the last follower poll found it.
struct FolderHealthKinds {
  struct Fine {
    bool operator==(const Fine&) const = default;
  };
  // Listing the logs folder failed because it does not exist.
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  // Another follow failure, with its text.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  bool operator==(const FolderHealthKinds&) const = default;
};

class FolderHealth
    : public FolderHealthKinds,
      public errors::OneOf<FolderHealthKinds::Fine, FolderHealthKinds::Missing, FolderHealthKinds::Failed> {
 public:
  using OneOf::OneOf;
  FolderHealth() : OneOf(Fine{}) {}

  bool operator==(const FolderHealth&) const = default;
};

// What the snapshot shows of an uploader's failures.
struct Health {
  std::optional<std::string> last_failure;
  FolderHealth folder;

  bool operator==(const Health&) const = default;
};

// Keeps `text` as the last failure, and appends Notice::Failed with it only
// when it differs from the failure kept before (or none was kept), so that a
// failure that repeats is logged once.
void failed(std::optional<std::string>& last, std::string_view text, std::vector<Notice>& notices);

// How much of what the processor holds a resumed upload sends again, so that
// the processor can tell whether its copy is the same file.
inline constexpr std::uint64_t resume_overlap = 64 * 1024;

// The name under which a log goes up: its file name with every character
// other than ASCII letters, digits, '.', '_' and '-' made '_', a '_' in front
// of an empty name or one that begins with '.', cut to 120 bytes.
std::string remote_name(const std::filesystem::path& path);

// The piece as one gzip member at the fastest level: no file name, comment or
// extra field, modification time zero.
std::string gzip(std::string_view bytes);

// -- Requests and answers. Requests are described for the HTTP client and
// sent by the caller, so these functions hold no client of their own.

using http::Request;

// An answer read: its status and its body as JSON (null when empty, not
// JSON, or not UTF-8 text).
struct Answer {
  std::uint16_t status = 0;
  json_io::Json body;
};

// Reads the outcome of one request made with the HTTP client. `what` names
// the request in the failure text "{what}: {error}", given when there was no
// answer. Here and in the texts below, an address is shown without its
// user-info (http::shown_address).
[[nodiscard]] std::expected<Answer, std::string> answer(std::string_view what, const http::Outcome& outcome);

// The processor address without its trailing slashes.
std::string processor_address(std::string_view processor);

// "{processor}/v1/sessions/{session}{suffix}"; the suffix goes in unescaped.
std::string session_url(const Pass& pass, std::string_view suffix);

// "/files/{name}?offset={offset}"
std::string piece_suffix(std::string_view name, std::uint64_t offset);

// GET of the session's status with the pass's bearer.
Request status_request(const Pass& pass);

// POST of a compressed piece at an offset of the remote stream named `name`.
Request piece_request(const Pass& pass, std::string_view name, std::uint64_t offset, std::string compressed);

// The files of a session status record, read leniently: an element counts
// only with a string "name" and an integer "bytes" of 0 or more; "finished"
// only when it is true, "error" only when it is a string; no "files" array
// means no files.
std::vector<FileStatus> read_files(const json_io::Json& record);

// How the processor answered a piece.
struct PieceKinds {
  // The processor took it and holds `bytes` bytes of the stream.
  struct Accepted {
    std::uint64_t bytes = 0;
    bool operator==(const Accepted&) const = default;
  };
  // The stream holds other bytes at that offset: another file under this name.
  struct Differs {
    bool operator==(const Differs&) const = default;
  };
  // The processor closed this file.
  struct Finished {
    bool operator==(const Finished&) const = default;
  };
  // The offset was not where the stream ends; the processor holds `bytes`.
  struct Behind {
    std::uint64_t bytes = 0;
    bool operator==(const Behind&) const = default;
  };
  bool operator==(const PieceKinds&) const = default;
};

class Piece
    : public PieceKinds,
      public errors::OneOf<PieceKinds::Accepted, PieceKinds::Differs, PieceKinds::Finished, PieceKinds::Behind> {
 public:
  using OneOf::OneOf;

  bool operator==(const Piece&) const = default;
};

// The status answer (not a 401): 200 gives the files, 404 none, any other
// status "asking {url}: {status} {error}".
[[nodiscard]] std::expected<std::vector<FileStatus>, std::string> read_status(std::string_view url,
                                                                              const Answer& answer);

// The piece answer (not a 401), classified in the protocol's order; anything
// unknown fails with "uploading to {url}: {status} {error}".
[[nodiscard]] std::expected<Piece, std::string> read_piece(std::string_view url, const Answer& answer);

// "{url}: the processor refused the upload pass ({pass})", "?" without a
// "pass" text in the answer.
std::string pass_refused(std::string_view url, const Answer& answer);

// The answer's "error" text; empty when there is none.
std::string error_text(const Answer& answer);

// -- The two requests, with the single repetition after a 401.

enum class PassWanted { Current, Refresh };
// Gives a pass from the uploader's pass source, or the pass failure's text.
using GetPass = std::function<std::expected<Pass, std::string>(PassWanted)>;
// Sends one request with the uploader's HTTP client (http::Http::send).
using Send = std::function<http::Outcome(const Request&)>;

// A request made from a pass and sent, with the URL of the last one sent.
struct Sent {
  std::string url;
  Answer answer;
};
using MakeRequest = std::function<Request(const Pass&)>;

// Sends the request made from the current pass; after a 401 makes it again
// from a refreshed pass and sends it once more. A second 401, a failure to
// get a pass or an answer is a failure text.
[[nodiscard]] std::expected<Sent, std::string> send_with_pass(const GetPass& get_pass, const Send& send,
                                                              const MakeRequest& make);

// Which files the session holds (none for a 404), or a failure text.
[[nodiscard]] std::expected<std::vector<FileStatus>, std::string> ask_status(const GetPass& get_pass, const Send& send);

// Posts one compressed piece; after a 401 the same bytes go once more with a
// refreshed pass.
[[nodiscard]] std::expected<Piece, std::string> post_piece(const GetPass& get_pass, const Send& send,
                                                           std::string_view name, std::uint64_t offset,
                                                           std::string_view compressed);

}  // namespace agent::upload
