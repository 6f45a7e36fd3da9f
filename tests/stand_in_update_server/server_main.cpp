// Test tool: the stand-in update server as a process, for tests outside C++ (the packaging check).
//   tavlin_update_server DIR
// Serves the files of DIR under /desktop/ on 127.0.0.1, read when they are asked for. Prints the
// base URL ("http://127.0.0.1:PORT/desktop/") as its first line, then one line per request
// ("GET PATH STATUS"), and stops when its standard input closes.
#include <iostream>
#include <limits>
#include <mutex>

#include "stand_in_update_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavlin_update_server DIR\n";
    return 2;
  }
  tavlin_test::StandInUpdateServer server;
  server.serve_directory("/desktop/", argv[1]);
  std::mutex out;
  server.on_request([&out](const std::string& path, int status) {
    std::lock_guard lock(out);
    std::cout << "GET " << path << ' ' << status << std::endl;
  });
  {
    std::lock_guard lock(out);
    std::cout << server.url("/desktop/") << std::endl;
  }
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}
