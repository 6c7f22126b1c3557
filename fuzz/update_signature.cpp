// minisign signature and public-key files, as the manifest and the built-in
// key list carry them (base64 of the whole file), and the trusted comment's
// file name, on any bytes.
#include <sodium.h>

#include <string>
#include <vector>

#include "support.h"
#include "update/signature.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key of the signature fixtures, which signed the seeds.
const std::vector<std::string> keys = {
    base64("untrusted comment: minisign public key B4A6E89D8F92243D\n"
           "RWQ9JJKPneimtFYdVz1XG7qDFpnM+grULgz4KkthhARCanK+Bo558Pdu\n")};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::bytes(data, size);
  (void)tray::update::unbox(text);
  (void)tray::update::parse_public_key(text);
  auto signature = tray::update::parse_signature(text);
  // The input as the signature of the fixtures' package: accepted only with
  // the trusted comment the file holds.
  auto verified = tray::update::verify("the bytes of a Morvish 0.11.0 package, for tests\n", base64(text), keys);
  if (verified) FUZZ_CHECK(signature.has_value() && signature->prehashed && *verified == signature->trusted_comment);
  else (void)verified.error().display();
  // The input as a key.
  (void)tray::update::verify("data", base64("untrusted comment: x\nAAAA\nt\nAAAA\n"), {base64(text)});
  // The input as a trusted comment.
  tray::update::Offer offer;
  offer.url = "https://updates.morvish.app/Morvish-0.11.0-macos.tar.gz";
  offer.version = tray::update::Version{0, 11, 0, "", ""};
  auto bound = tray::update::check_signed_file(offer, text);
  if (bound) FUZZ_CHECK(text.find("file:Morvish-0.11.0-macos.tar.gz") != std::string_view::npos);
  else (void)bound.error().display();
  return 0;
}
