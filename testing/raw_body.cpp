#include "testing/raw_body.h"

#include <zlib.h>

namespace testing_support {
namespace {

// Where keep_raw_body puts the content-encoding.
constexpr const char* raw_encoding_header = "X-Stand-In-Content-Encoding";

}  // namespace

void keep_raw_body(const httplib::Request& request) {
  // The request is the server's own, not a constant one.
  auto& headers = const_cast<httplib::Request&>(request).headers;
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return;
  std::string value = it->second;
  headers.erase(it);
  headers.emplace(raw_encoding_header, value);
}

std::optional<std::string> raw_encoding(const httplib::Request& request) {
  if (!request.has_header(raw_encoding_header)) return std::nullopt;
  return request.get_header_value(raw_encoding_header);
}

bool restore_encoding(httplib::Headers& headers) {
  auto raw = headers.find(raw_encoding_header);
  if (raw == headers.end()) return false;
  std::string value = raw->second;
  headers.erase(raw);
  headers.emplace("Content-Encoding", value);
  return true;
}

std::optional<std::string> gunzip_member(std::string_view body) {
  z_stream z{};
  // 16 + MAX_WBITS tells zlib to expect a gzip wrapper only, with the largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buffer[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Z_STREAM_END with input left over means bytes followed the first member, such as a second
  // member, so the body is rejected.
  bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace testing_support
