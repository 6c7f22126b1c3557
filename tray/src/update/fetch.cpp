/*
 * Builds the manifest address and fetches only from the configured scheme and host. The address is
 * checked by plain prefix. A GET is then sent with redirects off and the caller's byte limit and
 * timeout, and any transport failure or status other than 200 becomes an UpdateError.
 */
#include "update/fetch.h"

namespace tray::update {

std::string Fetcher::manifest_address() const { return scheme_ + "://" + host_ + "/latest/update.json"; }

std::expected<std::string, UpdateError> Fetcher::get(const std::string& url, std::size_t max_bytes,
                                                     std::chrono::seconds timeout) const {
  // Byte for byte: neither a port, nor user information, nor another
  // letter case of the host gets through.
  const std::string scheme = scheme_ + "://";
  if (!url.starts_with(scheme)) return std::unexpected(UpdateError::NotHttps{url});
  // Requiring the host and then "/" shuts out "host:8443/..." and "host.other/..."; user
  // information fails because the host must come first.
  if (!std::string_view(url).substr(scheme.size()).starts_with(host_ + "/"))
    return std::unexpected(UpdateError::NotOnHost{url, host_});

  agent::http::Request request;
  request.url = url;
  request.max_body = max_bytes;
  request.follow_redirects = false;
  request.https_only = scheme_ == "https";
  auto answer = client_.http(timeout).send(request);
  if (!answer) return std::unexpected(UpdateError::Fetch{url, answer.error().display()});
  if (answer->status != 200) return std::unexpected(UpdateError::Status{url, answer->status});
  return std::move(answer->body);
}

}  // namespace tray::update
