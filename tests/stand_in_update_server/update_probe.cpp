// Test tool: runs the self-update facility on the installation it is placed in, the way the
// application does, for tests outside C++ (the packaging check).
//   tavlin_update_probe [--install-dir DIR] --endpoint URL --pubkey KEY --installed-version VERSION
// The installation is DIR, or else the directory that holds the probe; the application it updates
// is the `tavlin_desktop` in it. Prints "update VERSION" when the manifest offers a newer release
// that this installation can take, then "installed" or "error: TEXT"; "error: TEXT" alone when the
// check fails (one that cannot take it included). Exit status 0 when installed, 3 when there is
// no update, 1 on an error.
#include <asio/executor_work_guard.hpp>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "tavlin_shell/updater.hpp"

namespace tu = tavlin_shell::updater;

int main(int argc, char** argv) {
  tu::Settings settings;
  std::string installed_version;
  std::string install_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--endpoint") == 0) {
      settings.endpoints.push_back(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--pubkey") == 0) {
      settings.pubkey = argv[i + 1];
    } else if (std::strcmp(argv[i], "--installed-version") == 0) {
      installed_version = argv[i + 1];
    } else if (std::strcmp(argv[i], "--install-dir") == 0) {
      install_dir = argv[i + 1];
    }
  }
  if (settings.endpoints.empty() || settings.pubkey.empty() || installed_version.empty()) {
    std::cerr << "usage: tavlin_update_probe [--install-dir DIR] --endpoint URL --pubkey KEY --installed-version VERSION\n";
    return 2;
  }
  auto here = install_dir.empty() ? tu::running_installation()
                                  : tavlin_base::Result<tu::InstallLocation>(tu::InstallLocation{install_dir, "tavlin_desktop"});
  if (!here) {
    std::cout << "error: " << here.error() << std::endl;
    return 1;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&io] { io.run(); });
  int status = 1;
  {
    tu::Updater updater(io, tu::InstallLocation{here->directory, "tavlin_desktop"}, "Tavlin");
    std::promise<tavlin_base::Result<std::optional<tu::Update>>> checked;
    updater.check(settings, installed_version, [&](auto result) { checked.set_value(std::move(result)); });
    auto found = checked.get_future().get();
    if (!found) {
      std::cout << "error: " << found.error() << std::endl;
    } else if (!*found) {
      status = 3;
    } else {
      std::cout << "update " << (*found)->version << std::endl;
      std::promise<tavlin_base::Result<void>> installed;
      updater.download_and_install((*found)->rid, [](const tu::DownloadEvent&) {},
                                   [&](tavlin_base::Result<void> result) { installed.set_value(result); });
      auto result = installed.get_future().get();
      std::cout << (result ? std::string("installed") : "error: " + result.error()) << std::endl;
      status = result ? 0 : 1;
    }
  }
  guard.reset();
  worker.join();
  return status;
}
