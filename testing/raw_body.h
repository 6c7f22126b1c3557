// Request bodies as they were sent. The HTTP server the stand-ins run on
// undoes a gzip content encoding by itself, and leniently; a stand-in that
// must check what was sent moves the encoding aside before the body is read
// (in its pre-routing handler) and decodes the body itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace testing_support {

// Moves the request's Content-Encoding aside, so the server leaves the body
// as it was sent.
void keep_raw_body(const httplib::Request& request);
// The encoding keep_raw_body moved aside, if it did.
std::optional<std::string> raw_encoding(const httplib::Request& request);
// Puts a moved encoding back under its own name in a copy of the headers;
// whether there was one.
bool restore_encoding(httplib::Headers& headers);

// The content of a body that is exactly one whole gzip member; none for
// anything else (cut short, two members, bytes after it).
std::optional<std::string> gunzip_member(std::string_view body);

}  // namespace testing_support
