// Serves the Settings page on 127.0.0.1 for the browser tests: every request,
// whatever its method, is answered by the application's own tray::ui::serve,
// so the tests see the real statuses, headers and bodies. It prints
// "port N" once it listens and stops when its standard input closes, so it
// never outlives the test that started it.
#include <cstdio>
#include <iostream>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "ui/serve.h"

int main() {
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "page server: can't listen on 127.0.0.1\n");
    return 1;
  }
  server.set_pre_routing_handler([port](const httplib::Request& request, httplib::Response& response) {
    // The address as a webview would hand it over: absolute, query included.
    const auto answer = tray::ui::serve({request.method, fmt::format("http://127.0.0.1:{}{}", port, request.target)});
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.body = answer.body;
    return httplib::Server::HandlerResponse::Handled;
  });
  std::thread([&server] {
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    server.stop();
  }).detach();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
