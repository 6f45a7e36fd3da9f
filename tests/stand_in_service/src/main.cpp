// tavlin_stand_in_service SCRIPT.json: serves the script on 127.0.0.1, prints its port as the
// first line of standard output and then each request it receives as one JSON line
// ({"method","path","headers","body"}). Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "tavlin_test/stand_in_service.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavlin_stand_in_service SCRIPT.json\n";
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  nlohmann::json script;
  try {
    std::ifstream file(argv[1]);
    if (!file) throw std::runtime_error(std::string("cannot open ") + argv[1]);
    script = nlohmann::json::parse(file);
    std::mutex output;  // outlives the service, whose threads print under it
    tavlin_test::StandInService service;
    service.script_json(script);
    service.on_request([&output](const tavlin_test::ReceivedRequest& request) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : request.headers) headers.push_back({name, value});
      nlohmann::json line = {{"method", request.method}, {"path", request.path}, {"headers", headers},
                             {"body", request.body}};
      std::lock_guard lock(output);
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    });
    std::cout << service.port() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    service.on_request(nullptr);
  } catch (const std::exception& error) {
    std::cerr << "tavlin_stand_in_service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
