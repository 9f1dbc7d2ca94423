#include "cmd/tavilo/handover.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/agent/open_at_login.h"
#include "internal/agent/sysops.h"
#include "internal/agent/tray_shared.h"
#include "internal/base/format.h"
#include "internal/platform/session/session.h"
#include "internal/platform/shell/shell.h"
#include "internal/platform/taskscheduler/taskscheduler.h"
#include "internal/platform/tray/tray.h"

namespace cli {

namespace {

constexpr unsigned kErrorStyle = 0x10;  // an OK button and the error icon

bool interactive() {
  auto id = platform::session::Default().ProcessSessionId();
  return id.ok() && *id != 0;
}

}  // namespace

ClientEnv ClientEnvFor(const env::Environment& e) {
  ClientEnv ce;
  ce.AppName = e.AppName;
  ce.Dir = e.dir;
  ce.SocketPaths = e.SocketPaths();
  ce.LogPath = e.StateDir() + "/" + e.dir + ".log";
  ce.SystemInstalled = e.SystemInstalled();
  ce.Interactive = interactive();
  const char* ssh = std::getenv("SSH_CONNECTION");
  ce.SSH = ssh && *ssh;
  ce.OnScreen = ce.Interactive && !ce.SSH;
  ce.StdinConsole = isatty(0);
  ce.StdoutConsole = isatty(1);
  ce.AppExecutable = [e] { return agent::AppExecutable(e); };
  ce.OpenInBrowser = [](const std::string& url) {
    if (base::Error err = platform::shell::Default().Open(url)) {
      std::fprintf(stderr, "Couldn't open your browser (%s). Open the link above instead.\n", err.Text().c_str());
    }
  };
  static std::unique_ptr<platform::TaskScheduler> tool = platform::NewTaskScheduler();
  ce.Scheduler = tool.get();
  return ce;
}

int RunUserApp(bool startedNoArgs, const env::Environment& e, bool windowed) {
  // The quit signals stay blocked for the rest of the process (RunApp puts
  // back the mask it was given): one that comes after the app has quit, such
  // as a second Ctrl+C, stays pending until the exit instead of ending a
  // process that quit cleanly.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  AppHooks hooks;
  hooks.Interactive = interactive();
  hooks.Windowed = windowed;
  hooks.NewIcon = [dir = e.dir]() -> std::unique_ptr<platform::tray::Tray> { return platform::tray::NewTray(dir); };
  hooks.Notify = agent::Notify;
  hooks.OpenURL = agent::openURL;
  hooks.Message = [title = e.AppName](const std::string& text) { (void)agent::message(title, text, kErrorStyle); };
  return RunApp(startedNoArgs, e, DefaultAppControl(e), std::move(hooks));
}

}  // namespace cli
