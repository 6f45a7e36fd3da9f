// sidecar_parent MODE [PROGRAM [PROGRAM2]]: starts PROGRAM (default `sleep 30`) through the sidecar, prints
// its pid on a line, then:
//   exit        returns from main
//   quick-exit  ends at once without running destructors
//   abort       crashes (SIGABRT)
//   exec        replaces itself with `sleep 30`
//   restart     opens descriptor 40 without close-on-exec, as a library may, and restarts into
//               PROGRAM2 with the child's pid as its argument, as the restart after an update does
//   wait        waits to be ended by a signal
//   hook        sets a process-end hook that prints "hook" and kills the child, ends on SIGTERM,
//               SIGINT, SIGHUP and SIGQUIT, and waits
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavlin_shell/process_end.hpp"
#include "tavlin_shell/restart.hpp"
#include "tavlin_shell/sidecar.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 2;
  std::string_view mode = argv[1];
  auto spawned = argc >= 3 ? tavlin_shell::SidecarCommand(argv[2]).spawn()
                           : tavlin_shell::SidecarCommand("/bin/sleep").arg("30").spawn();
  if (!spawned) {
    std::fprintf(stderr, "%s\n", spawned.error().c_str());
    return 1;
  }
  if (mode == "hook") {
    tavlin_shell::process_end::set_hook([&spawned] {
      std::printf("hook\n");
      std::fflush(stdout);
      (void)spawned->child.kill();
    });
    if (!tavlin_shell::process_end::end_on_terminating_signals()) return 1;
  }
  std::printf("%d\n", static_cast<int>(spawned->child.pid()));
  std::fflush(stdout);
  if (mode == "exit") return 0;
  if (mode == "quick-exit") std::_Exit(0);
  if (mode == "abort") std::abort();
  if (mode == "restart" && argc == 4) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 40) < 0) return 1;
    std::string pid = std::to_string(spawned->child.pid());
    tavlin_shell::updater::restart({argv[3], {argv[3], pid}});
    return 1;
  }
  if (mode == "exec") {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    return 1;
  }
  for (;;) ::pause();
}
