// The desktop executable with a probe for tests and measurements: the same start-up and shell,
// plus, when TAVLIN_PROBE_DIR names a directory,
//   - <dir>/in, a FIFO of requests, one JSON object a line: {"id": n, "body": "<async function
//     body>"}; each is run in the page of window `main`;
//   - <dir>/out, one JSON line per request: {"id": n, "ok": true, "value": <result>} or
//     {"id": n, "ok": false, "error": "<text>"};
//   - <dir>/calls, one line per call from the page: "<CLOCK_MONOTONIC ms> <command name>".
// The probe reaches the page through WebKit, beside the shell, not through it.
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "page_script.hpp"
#include "shell_choice.hpp"
#include "tavlin_shell/embedded_page.hpp"
#include "tavlin_shell/json.hpp"

namespace {

using tavlin_shell::Json;

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Main thread, once GTK is up.
void attach_probe(const std::string& dir) {
  auto out = std::make_shared<std::ofstream>(dir + "/out", std::ios::app);
  auto calls = std::make_shared<std::ofstream>(dir + "/calls", std::ios::app);
  tavlin_test::observe_page_calls([calls](const std::string& command) {
    *calls << std::fixed << monotonic_ms() << ' ' << command << std::endl;
  });
  // Requests arrive on a thread of their own; answers are written on the main thread.
  std::thread([dir, out] {
    pthread_setname_np(pthread_self(), "probe-requests");
    std::ifstream in(dir + "/in");
    std::string line;
    while (std::getline(in, line)) {
      Json request = Json::parse(line, nullptr, false);
      if (request.is_discarded()) continue;
      Json id = request.value("id", Json());
      tavlin_test::run_page_script_on_main(request.value("body", std::string()), [out, id](tavlin_base::Result<std::string> done) {
        Json answer = {{"id", id}, {"ok", done.ok()}};
        if (done) {
          answer["value"] = Json::parse(*done, nullptr, false);
        } else {
          answer["error"] = done.error();
        }
        *out << answer.dump() << std::endl;
      });
    }
  }).detach();
}

}  // namespace

int main() {
  tavlin_desktop_lib::run(tavlin_shell::assets::embedded_page(), [](const tavlin_desktop_lib::AppContext& context) {
    auto backend = tavlin_desktop::choose_shell(context);
    const char* dir = std::getenv("TAVLIN_PROBE_DIR");
    if (backend && dir != nullptr) attach_probe(dir);
    return backend;
  });
}
