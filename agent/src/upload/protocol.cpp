/*
 * Implements the processor protocol: building status and piece requests from a pass, turning an
 * HTTP outcome into a status and JSON body, classifying status and piece answers, naming logs and
 * gzipping pieces. Both requests go through send_with_pass. It takes a pass from
 * get_pass(Current), builds the request with the caller's MakeRequest, sends it through the
 * caller's Send and reads it with answer(). A 401 makes it rebuild the request once from a
 * refreshed pass. The JSON readers are lenient: a missing or wrongly typed member counts as absent
 * rather than failing the whole answer.
 */
#include "upload/protocol.h"

#include "text.h"

#include <cstddef>
#include <memory>
#include <type_traits>

#include <fmt/format.h>
#include <libdeflate.h>

#include "paths.h"

namespace agent::upload {
namespace {

using json_io::Json;

// Every byte kept in a remote name is ASCII, so cutting at this many bytes never splits a
// character.
constexpr std::size_t max_name_bytes = 120;

// The body as JSON, numbers too large for 64 bits saturating; null when it
// is empty or not JSON.
Json body_json(std::string_view body) {
  auto parsed = json_io::parse(body, json_io::LargeIntegers::Saturate);
  // A parse failure becomes null rather than an error, so callers decide by status alone.
  return parsed ? std::move(parsed->value) : Json(nullptr);
}

const Json* member(const Json& object, std::string_view key) {
  // A non-object, including the null body of an empty or non-JSON answer, has no members.
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer of 0 or more; any other type counts as absent.
std::optional<std::uint64_t> u64_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // A signed integer counts only when non-negative, so -1 reads as absent instead of wrapping to a
  // huge byte count.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool true_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  // Only a JSON true counts; the string "true" or the number 1 gives false.
  return m && m->is_boolean() && m->get<bool>();
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Deleter for the unique_ptr in gzip, so the compressor is freed even when a throw leaves gzip
// early.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string Notice::log_line() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Info>) return v.text;
        else if constexpr (std::is_same_v<T, Failed>) return fmt::format("{}; retrying", v.text);
        else return "recovered";
      },
      kind());
}

void failed(std::optional<std::string>& last, std::string_view text, std::vector<Notice>& notices) {
  // The last failure is overwritten every time: "timeout" then "timeout" gives one notice, but
  // "timeout", "refused", "timeout" gives three.
  if (!last || *last != text) notices.emplace_back(Notice::Failed{std::string(text)});
  last = std::string(text);
}

std::string remote_name(const std::filesystem::path& path) {
  // The last component; a root, "." or ".." names no file.
  std::string file_name;
  auto parts = paths::components(path);
  if (!parts.empty() && parts.back() != "/" && parts.back() != "." && parts.back() != "..") {
    file_name = parts.back();
  }

  std::string out;
  out.reserve(file_name.size());
  for (std::size_t i = 0; i < file_name.size();) {
    // A step of any size other than 1, whatever its sign, becomes a single '_', and its magnitude
    // is how many bytes are skipped. For example, the two-byte 'é' in "é.log" gives "_.log".
    std::ptrdiff_t step = text::utf8_step(file_name, i);
    if (step == 1 && name_char(file_name[i])) out += file_name[i];
    else out += '_';
    i += static_cast<std::size_t>(step < 0 ? -step : step);
  }
  // "" becomes "_" and ".hidden" becomes "_.hidden", so a remote name never starts with a dot.
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  if (out.size() > max_name_bytes) out.resize(max_name_bytes);
  return out;
}

std::string gzip(std::string_view bytes) {
  // Level 1 is libdeflate's fastest; a null compressor means allocation failed.
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(1));
  if (!compressor) throw std::bad_alloc();
  // libdeflate compresses whole buffers: room for the worst case, then the
  // buffer is cut to what was written.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), bytes.size()), '\0');
  std::size_t written = libdeflate_gzip_compress(compressor.get(), bytes.data(), bytes.size(), out.data(), out.size());
  // libdeflate returns 0 when the output did not fit, which the bound should rule out, so it is
  // reported as an exception.
  if (written == 0) throw std::length_error("gzip: the compression bound was too small");
  out.resize(written);
  out.shrink_to_fit();
  return out;
}

std::expected<Answer, std::string> answer(std::string_view what, const http::Outcome& outcome) {
  // No HTTP answer at all, such as a connection failure, gives "{address}: {error}".
  if (!outcome) return std::unexpected(fmt::format("{}: {}", http::shown_address(what), outcome.error().display()));
  // A body that isn't UTF-8 text isn't JSON either: like any other body
  // that isn't, it reads as null and the status alone decides.
  auto text = outcome->text();
  // A body that is not UTF-8 reads as null, like one that is not JSON.
  return Answer{outcome->status, text ? body_json(*text) : Json(nullptr)};
}

std::string processor_address(std::string_view processor) {
  while (!processor.empty() && processor.back() == '/') processor.remove_suffix(1);
  return std::string(processor);
}

std::string session_url(const Pass& pass, std::string_view suffix) {
  // Stripping trailing slashes first keeps exactly one '/' before "v1". The session id and suffix
  // are not escaped; remote_name keeps file names to characters that need none.
  return fmt::format("{}/v1/sessions/{}{}", processor_address(pass.processor), pass.session_id, suffix);
}

std::string piece_suffix(std::string_view name, std::uint64_t offset) {
  // For example, name "a.log" at offset 65536 gives "/files/a.log?offset=65536".
  return fmt::format("/files/{}?offset={}", name, offset);
}

Request status_request(const Pass& pass) {
  Request request;
  request.method = "GET";
  request.url = session_url(pass, "");
  request.headers = {{"authorization", fmt::format("Bearer {}", pass.token)}};
  return request;
}

Request piece_request(const Pass& pass, std::string_view name, std::uint64_t offset, std::string compressed) {
  Request request;
  request.method = "POST";
  request.url = session_url(pass, piece_suffix(name, offset));
  request.headers = {{"authorization", fmt::format("Bearer {}", pass.token)},
                     {"content-encoding", "gzip"},
                     {"content-type", "application/octet-stream"}};
  request.body = std::move(compressed);
  return request;
}

std::vector<FileStatus> read_files(const Json& record) {
  std::vector<FileStatus> files;
  const Json* list = member(record, "files");
  if (!list || !list->is_array()) return files;
  for (const Json& element : *list) {
    auto name = string_member(element, "name");
    auto bytes = u64_member(element, "bytes");
    // A malformed element is skipped alone rather than failing the whole list.
    if (!name || !bytes) continue;
    files.push_back(
        FileStatus{std::move(*name), *bytes, true_member(element, "finished"), string_member(element, "error")});
  }
  return files;
}

std::expected<std::vector<FileStatus>, std::string> read_status(std::string_view url, const Answer& answer) {
  if (answer.status == 200) return read_files(answer.body);
  // A 404 means the session holds nothing yet: an empty list, not a failure.
  if (answer.status == 404) return std::vector<FileStatus>{};
  return std::unexpected(fmt::format("asking {}: {} {}", http::shown_address(url), answer.status, error_text(answer)));
}

std::expected<Piece, std::string> read_piece(std::string_view url, const Answer& answer) {
  // Read before the status checks, because both a 200 Accepted and a 409 Behind need it; a 200
  // without it falls through to failure.
  auto bytes = u64_member(answer.body, "bytes");
  if (answer.status == 200 && bytes) return Piece::Accepted{*bytes};
  if (answer.status == 409) {
    // The 409 cases are tried in order, so a body with both "differs" and "finished" true gives
    // Differs.
    if (true_member(answer.body, "differs")) return Piece::Differs{};
    if (true_member(answer.body, "finished")) return Piece::Finished{};
    if (bytes) return Piece::Behind{*bytes};
  }
  return std::unexpected(
      fmt::format("uploading to {}: {} {}", http::shown_address(url), answer.status, error_text(answer)));
}

std::string pass_refused(std::string_view url, const Answer& answer) {
  return fmt::format("{}: the processor refused the upload pass ({})", http::shown_address(url),
                     string_member(answer.body, "pass").value_or("?"));
}

std::string error_text(const Answer& answer) { return string_member(answer.body, "error").value_or(""); }

std::expected<Sent, std::string> send_with_pass(const GetPass& get_pass, const Send& send, const MakeRequest& make) {
  auto pass = get_pass(PassWanted::Current);
  if (!pass) return std::unexpected(std::move(pass.error()));
  Request request = make(*pass);
  auto read = answer(request.url, send(request));
  if (!read) return std::unexpected(std::move(read.error()));
  // Any status other than 401, error statuses included, is handed back; read_status and read_piece
  // decide what it means.
  if (read->status != 401) return Sent{std::move(request.url), std::move(*read)};

  auto fresh = get_pass(PassWanted::Refresh);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // The whole request is rebuilt from the fresh pass, since its session and processor address may
  // differ from the first.
  request = make(*fresh);
  read = answer(request.url, send(request));
  if (!read) return std::unexpected(std::move(read.error()));
  // There is no third attempt: a second refusal ends in the pass_refused text.
  if (read->status == 401) return std::unexpected(pass_refused(request.url, *read));
  return Sent{std::move(request.url), std::move(*read)};
}

std::expected<std::vector<FileStatus>, std::string> ask_status(const GetPass& get_pass, const Send& send) {
  auto sent = send_with_pass(get_pass, send, [](const Pass& pass) { return status_request(pass); });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return read_status(sent->url, sent->answer);
}

std::expected<Piece, std::string> post_piece(const GetPass& get_pass, const Send& send, std::string_view name,
                                             std::uint64_t offset, std::string_view compressed) {
  auto sent = send_with_pass(
      get_pass, send, [&](const Pass& pass) { return piece_request(pass, name, offset, std::string(compressed)); });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return read_piece(sent->url, sent->answer);
}

}  // namespace agent::upload
