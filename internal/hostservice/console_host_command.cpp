#include "internal/hostservice/console_host_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/consolewindows/conn.h"
#include "internal/consolewindows/host.h"
#include "internal/hostservice/host_service.h"
#include "internal/hostservice/secure_attention.h"
#include "internal/platform/events/events.h"

namespace hostservice {

base::Error runConsoleHost(const std::vector<std::string>& args, const env::Environment& e) {
  if (args.size() != 3) return base::Error::New("console-host needs token, endpoint, and stop-event names");
  const std::string& tokenPath = args[0];
  const std::string& endpointPath = args[1];
  const std::string& eventName = args[2];
  // Used as it is, without trimming.
  ASSIGN_OR_RETURN(std::string token, base::ReadFile(tokenPath, kMaxTokenBytes));
  RETURN_IF_ERROR(setEnvironment("TAVILO_CONSOLE_HOST", "1"));
  consolewindows::SetSecureAttentionHook([e] {
    return requestSecureAttention(e, platform::registry::Default(), platform::services::Default());
  });
  ASSIGN_OR_RETURN(consolewindows::Listener listener, consolewindows::Listen());
  // The address is no secret; the service folder's rules keep out everyone
  // but the broker, which must read it (the folder's rules don't pass on to
  // new files on Linux).
  RETURN_IF_ERROR(base::WriteFileAtomic(endpointPath, listener.Address(), 0644));
  struct RemoveEndpoint {
    const std::string& path;
    ~RemoveEndpoint() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removeEndpoint{endpointPath};

  ASSIGN_OR_RETURN(std::unique_ptr<platform::events::Event> stopEvent, platform::events::Default().Open(eventName));
  consolewindows::StopSignal stop;
  std::atomic<bool> served{false};
  // Waits in slices so the command can end when serving ends first.
  std::thread waiter([&] {
    while (!served.load()) {
      base::Result<bool> set = stopEvent->Wait(std::chrono::milliseconds(200));
      if (!set.ok() || *set) {
        stop.Close();
        // Between connections nothing else watches the signal: the waiting
        // accept ends too, so the command ends and takes its endpoint away
        // instead of being killed by the host service 3 s later.
        listener.Shutdown();
        return;
      }
    }
  });
  base::Error err = consolewindows::ServeUntil(listener, token, stop);
  served = true;
  waiter.join();
  return err;
}

}  // namespace hostservice
