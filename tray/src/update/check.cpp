/*
 * Runs one update check as a chain of steps: fetch the manifest, pick the offer for the running
 * version, platform and format, then download the package and verify it. The first error ends the
 * check with one Failed result carrying its message. An offer is posted as Found before its
 * download, so a listener sees Found and then either Verified or Failed.
 */
#include "update/check.h"

#include "update/signature.h"

namespace tray::update {

std::expected<Verified, UpdateError> download(const Fetcher& fetcher, const Offer& offer,
                                              const std::vector<std::string>& keys) {
  // Without a key no signature could pass, so nothing is downloaded.
  if (keys.empty()) return std::unexpected(UpdateError::NoKey{});
  auto bytes = fetcher.get(offer.url, package_limit, package_timeout);
  if (!bytes) return std::unexpected(bytes.error());
  auto comment = verify(*bytes, offer.signature, keys);
  if (!comment) return std::unexpected(comment.error());
  if (auto bound = check_signed_file(offer, *comment); !bound) return std::unexpected(bound.error());
  return Verified{offer, std::move(*bytes)};
}

void run_check(const CheckSpec& spec, const std::function<void(CheckResult)>& post) {
  auto failed = [&](const UpdateError& error) { post(CheckResult{CheckResult::Failed{error.display()}}); };
  auto manifest = spec.fetcher.get(spec.fetcher.manifest_address(), manifest_limit, manifest_timeout);
  if (!manifest) return failed(manifest.error());
  auto found = offer(*manifest, spec.running, spec.platform, spec.format);
  if (!found) return failed(found.error());
  if (!*found) return post(CheckResult{CheckResult::NoNewer{}});
  post(CheckResult{CheckResult::Found{(*found)->version.text()}});
  auto verified = download(spec.fetcher, **found, spec.keys);
  if (!verified) return failed(verified.error());
  post(CheckResult{std::move(*verified)});
}

}  // namespace tray::update
