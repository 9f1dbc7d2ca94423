// tavilo-svcmgr: the service manager of a machine root on Linux.
//
//   tavilo-svcmgr [WINDOWS-FOLDER]
//
// Serves "svcmgr/control.sock" in the Windows folder (the argument, else
// WINDIR's), keeps the services in "svcmgr/services.json" there, starts
// the automatic ones and runs until SIGTERM or SIGINT, which end every
// service it started. Its services see that folder as WINDIR. Run as root,
// it first makes the machine's data protection key, which LocalService's
// services could not make themselves.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/platform/dataprotect/dataprotect.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/services/svcmgr_server.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "Use: %s [WINDOWS-FOLDER]\n", argv[0]);
    return 1;
  }
  std::string windows;
  if (argc == 2) {
    windows = argv[1];
    setenv("WINDIR", windows.c_str(), 1);
  } else {
    auto w = platform::folders::Default().WindowsDir();
    if (!w.ok()) {
      std::fprintf(stderr, "Service manager: %s\n", w.error().Text().c_str());
      return 1;
    }
    windows = *w;
  }
  // The signals are taken by sigwait below, in every thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (geteuid() == 0) {
    if (base::Error e = platform::dataprotect::PrepareMachineKey(platform::dataprotect::DefaultKeyLocations())) {
      std::fprintf(stderr, "Service manager: %s\n", e.Text().c_str());
      return 1;
    }
  }

  std::string folder = base::JoinPath({windows, "svcmgr"});
  auto table = platform::services::ServiceTable::Open({.folder = folder}, base::RealClock());
  if (!table.ok()) {
    std::fprintf(stderr, "Service manager: %s\n", table.error().Text().c_str());
    return 1;
  }
  auto server = platform::services::Server::Start(**table, base::JoinPath({folder, "control.sock"}), base::RealClock());
  if (!server.ok()) {
    std::fprintf(stderr, "Service manager: %s\n", server.error().Text().c_str());
    return 1;
  }
  (*table)->StartAutomatic();
  int sig = 0;
  sigwait(&stop, &sig);
  base::Logf("service manager: stopping on signal %d", sig);
  server->reset();
  table->reset();
  return 0;
}
