// Update packages for tests: the fixtures folder with the test keys, an
// application bundle's entries with its Info.plist, and a package signed by
// the minisign command as the manifest carries it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "start_at_login.h"
#include "testing/tar_gz.h"
#include "testing/temp_dir.h"
#include "testing/update_server.h"

namespace tray::update {

// The signature fixtures and the two test key pairs.
inline const std::filesystem::path update_fixtures =
    std::filesystem::path(MORVISH_SOURCE_DIR) / "tray" / "tests" / "fixtures" / "update";

inline std::string info_plist(const std::string& identifier, const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>morvish-tray</string>
	<key>CFBundleIdentifier</key>
	<string>)" +
         identifier + R"(</string>
	<key>CFBundleShortVersionString</key>
	<string>)" +
         version + R"(</string>
</dict>
</plist>
)";
}

// The entries of a bundle named `name` holding the given Info.plist.
inline std::vector<testing_support::TarEntry> bundle_entries(const std::string& name, const std::string& plist) {
  using testing_support::tar_file;
  using testing_support::tar_folder;
  return {
      tar_folder(name),
      tar_folder(name + "/Contents"),
      tar_file(name + "/Contents/Info.plist", plist),
      tar_folder(name + "/Contents/MacOS"),
      tar_file(name + "/Contents/MacOS/morvish-tray", "#!/bin/sh\necho new\n", 0755),
  };
}

// Morvish.app of that version, with the application's own identifier.
inline std::vector<testing_support::TarEntry> new_app(const std::string& version = "0.11.0") {
  return bundle_entries("Morvish.app", info_plist(std::string(start_at_login::bundle_id), version));
}

// The package, written into the folder under its name and signed there with
// the test key by the minisign command: the signature file's base64.
inline std::string signed_with_minisign(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& package) {
  testing_support::write_file(folder / name, package);
  auto ran = agent::platform::run("minisign", {"-S", "-s", (update_fixtures / "key-a.key").native(), "-m",
                                               (folder / name).native(), "-x", (folder / "signature").native()});
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : "minisign can't run");
  return testing_support::base64(testing_support::read_file(folder / "signature"));
}

}  // namespace tray::update
