#include "cmd/tavilo/app.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "internal/agent/log_file.h"
#include "internal/agent/loop.h"
#include "internal/agent/model.h"
#include "internal/agent/thread_set.h"
#include "internal/agent/tray.h"
#include "internal/agent/tray_adapter.h"
#include "internal/agent/tray_icons.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/terminal/manager.h"

namespace cli {

namespace {

// Waits for SIGINT, SIGTERM and SIGHUP on a thread of its own: the first one
// posts the quit, later ones are taken and ignored. The signals must already
// be blocked in every thread.
class QuitSignals {
 public:
  QuitSignals(const sigset_t& set, std::function<void()> onFirst)
      : set_(set), thread_([this, f = std::move(onFirst)] { wait(f); }) {}
  ~QuitSignals() {
    stop_ = true;
    pthread_kill(thread_.native_handle(), SIGHUP);
  }

 private:
  void wait(const std::function<void()>& onFirst) {
    bool first = true;
    while (!stop_) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0 || stop_) continue;
      if (first) onFirst();
      first = false;
    }
  }
  sigset_t set_;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

}  // namespace

AppControl DefaultAppControl(const env::Environment& e) {
  // Shared by the three operations; Listen fills it before Serve runs.
  auto listener = std::make_shared<std::unique_ptr<agent::LockedListener>>();
  AppControl c;
  c.Listen = [listener, e] {
    base::Result<std::unique_ptr<agent::LockedListener>> l = agent::Listen(e);
    if (!l.ok()) return l.error();
    *listener = std::move(*l);
    return base::Error();
  };
  c.Serve = [listener](agent::Loop& loop, agent::ControlModel& model, std::function<void()> quit) {
    if (*listener) agent::Serve(**listener, {loop, model, std::move(quit)});
  };
  c.Close = [listener] {
    if (*listener) (void)(*listener)->Close();
  };
  return c;
}

int RunApp(bool startedNoArgs, const env::Environment& e, AppControl control, AppHooks hooks) {
  if (base::Error err = control.Listen()) {
    if (err.Text() == "already running") {
      std::fputs("Tavilo is already running.\n", stderr);
      return 0;
    }
    if (hooks.Windowed && hooks.Message) hooks.Message(base::Sprintf("Tavilo couldn't start: %v", err));
    base::Logf("control socket: %v", err);
    return 1;
  }
  agent::setUpLog(e);
  base::Logf("%s %s (%s) starting", e.AppName, base::Version(), e.Name);
  if (!hooks.Interactive) base::Logf("running outside a signed-in session: this computer's screen can't be shown");

  // Blocked before the loop's and every later thread start, so only the
  // signal thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  {
    agent::Loop loop;
    agent::ModelOptions options;
    options.Env = e;
    options.Loop = agent::LoopOpsOf(loop);
    agent::ModelNeighbours neighbours = agent::DefaultNeighbours(e);
    // The per-user app keeps this computer's consoles itself.
    neighbours.NewTerminals = [] { return terminal::NewManager(terminal::DefaultOpener()); };
    std::unique_ptr<agent::Model> model = agent::NewModel(std::move(options), std::move(neighbours));
    agent::ModelControl modelControl(*model, hooks.Account ? hooks.Account(*model) : agent::AccountOpsOf(*model),
                                     e.StateDir() + "/" + e.dir + ".log");

    // The tray, when there is an icon to show; it is destroyed before the
    // adapter and the model it uses.
    std::optional<agent::TrayAdapter> trayModel;
    std::unique_ptr<agent::Tray> tray;
    if (std::unique_ptr<platform::tray::Tray> icon = hooks.NewIcon ? hooks.NewIcon() : nullptr) {
      trayModel.emplace(modelControl, [&] { modelControl.OpenApprovalPage(); }, hooks.OpenURL);
      agent::TrayOptions to;
      to.displayName = e.AppName;
      to.appURL = e.AppURL;
      to.icons = agent::toneIcons(agent::icon);
      tray = std::make_unique<agent::Tray>(loop, *trayModel, std::move(icon), std::move(to));
    }

    bool quitting = false;  // on the loop
    auto quit = [&] {
      if (quitting) return;
      quitting = true;
      model->Shutdown();
      if (tray) tray->Quit();
      loop.Stop();
    };
    if (tray) tray->OnQuit = quit;
    // A balloon per session start and end for as long as the app runs:
    // finished balloon threads are joined as new ones start.
    agent::ThreadSet balloons;
    model->OnSession = [&](bool active, const std::string& summary) {
      if (!hooks.Notify) return;
      std::string title = active ? "A browser is controlling this computer" : "Session ended";
      std::string text = active ? summary + " Use the Tavilo icon by the clock to disconnect."
                                : "No browser is controlling this computer now.";
      balloons.Start([notify = hooks.Notify, title, text] { notify(title, text); });
    };
    QuitSignals signals(set, [&] { loop.Post(quit); });

    loop.Post([&] { model->Start(); });
    if (tray) loop.Post([&] { tray->Start(); });
    if (startedNoArgs) {
      loop.Post([&] {
        agent::Status s = model->Status();
        if (s.Enrolled || s.PendingCode || s.PendingComputer || s.Working) return;
        if (base::Error err = modelControl.AddToAccount("", true)) base::Logf("add on start: %v", err);
      });
    }
    std::jthread server([&] { control.Serve(loop, modelControl, quit); });
    loop.Run();
    base::Logf("stopped");
    control.Close();
    server.join();
    tray.reset();
  }
  base::FlushLog();
  // A signal that came while the app was quitting, after the signal thread
  // stopped taking them, is still pending: unblocked, its default action
  // would end a process that quit cleanly.
  timespec none{};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return 0;
}

}  // namespace cli
