// morvish-stand-in: the stand-in service as a program, for the demo and for
// tests that run the application as a separate process. It serves on
// 127.0.0.1 until it gets SIGINT or SIGTERM.
//
//   morvish-stand-in [--port N] [--auto-approve] [--data DIR] [--processor URL] [--sink]
//
// It prints "listening on http://127.0.0.1:PORT" once it serves. With --sink
// the upload processor is a sink on a port of its own, for benchmarks: it
// neither decompresses nor keeps what it gets, and once asked to end the
// program prints a line "received SESSION NAME BYTES ARRIVED" for each file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "testing/processor_stand_in.h"
#include "testing/stand_in.h"

namespace {

int usage() {
  std::fputs("usage: morvish-stand-in [--port N] [--auto-approve] [--data DIR] [--processor URL] [--sink]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::StandIn::Options options;
  bool sink = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--auto-approve") {
      options.auto_approve = true;
    } else if (arg == "--sink") {
      sink = true;
    } else if (arg == "--port") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--data") {
      const char* v = value();
      if (!v) return usage();
      options.data_dir = v;
    } else if (arg == "--processor") {
      const char* v = value();
      if (!v) return usage();
      options.processor_url = v;
    } else {
      return usage();
    }
  }

  // Block the ending signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // The upload processor answers on the same server, keeping what it gets
    // in the data folder's "processor" folder; it outlives the server.
    std::unique_ptr<testing_support::ProcessorStandIn> processor;
    std::filesystem::path sink_folder;
    if (sink) {
      // Its own server, which hands over the bodies as they were sent.
      // It keeps nothing in its folder.
      sink_folder = options.data_dir.empty()
                        ? std::filesystem::temp_directory_path() / ("morvish-sink-" + std::to_string(getpid()))
                        : options.data_dir / "processor";
      processor = std::make_unique<testing_support::ProcessorStandIn>(sink_folder);
      processor->set_sink(true);
      processor->keep_bodies(false);
      options.processor_url = processor->start();
    } else {
      options.mount = [&processor](testing_support::StandIn& api) {
        processor = std::make_unique<testing_support::ProcessorStandIn>(api.data_dir() / "processor");
        processor->mount(api.server());
        processor->admit_with([&api](const std::string& token) { return api.session_of_pass(token); });
      };
    }
    testing_support::StandIn stand_in(options);
    if (sink) {
      processor->admit_with([&stand_in](const std::string& token) { return stand_in.session_of_pass(token); });
    }
    std::printf("listening on %s\n", stand_in.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    if (sink) {
      // Stopped before the service it asks about passes goes.
      processor->stop();
      for (const auto& session : stand_in.sessions()) {
        for (const auto& file : processor->files(session.id)) {
          std::printf("received %s %s %llu %llu\n", session.id.c_str(), file.name.c_str(),
                      static_cast<unsigned long long>(file.bytes), static_cast<unsigned long long>(file.received));
        }
      }
      std::fflush(stdout);
      if (options.data_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove(sink_folder, ignored);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvish-stand-in: %s\n", e.what());
    return 1;
  }
  return 0;
}
