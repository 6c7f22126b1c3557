// One update check: the manifest, the offer for this system, the package's
// download and its signature. It runs on the thread "morvish-update" and
// reports only through the results it posts.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/update_error.h"
#include "update/version.h"

namespace tray::update {

// A package whose signature and signed file name checked out, held in memory
// until it is installed or dropped.
struct Verified {
  Offer offer;
  std::string bytes;
  bool operator==(const Verified&) const = default;
};

// What a check posts: NoNewer, or Failed, or Found followed by Verified or
// Failed.
struct CheckResultKinds {
  struct NoNewer {
    bool operator==(const NoNewer&) const = default;
  };
  struct Failed {
    std::string text;  // the UpdateError's message
    bool operator==(const Failed&) const = default;
  };
  // A newer version, downloading.
  struct Found {
    std::string version;
    bool operator==(const Found&) const = default;
  };
  using Verified = update::Verified;
  bool operator==(const CheckResultKinds&) const = default;
};

struct CheckResult : CheckResultKinds,
                     agent::errors::OneOf<CheckResultKinds::NoNewer, CheckResultKinds::Failed, CheckResultKinds::Found,
                                          CheckResultKinds::Verified> {
  using OneOf::OneOf;
  bool operator==(const CheckResult&) const = default;
};

// Gets the offer's package and checks it against the keys: its signature,
// then the file and version its trusted comment names. No key: nothing is
// fetched.
[[nodiscard]] std::expected<Verified, UpdateError> download(const Fetcher& fetcher, const Offer& offer,
                                                            const std::vector<std::string>& keys);

// What a check needs, all of it copies.
struct CheckSpec {
  Fetcher fetcher;
  Version running;
  std::string platform;  // "macos-x86_64"
  std::string format;    // "app"
  std::vector<std::string> keys;
};

// The check itself: posts its results in order and returns.
void run_check(const CheckSpec& spec, const std::function<void(CheckResult)>& post);

}  // namespace tray::update
