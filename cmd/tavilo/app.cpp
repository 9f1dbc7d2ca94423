#include "cmd/tavilo/app.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/agent/log_file.h"
#include "internal/agent/loop.h"
#include "internal/agent/model.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/version.h"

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
    std::unique_ptr<agent::Model> model = agent::NewModel(std::move(options), agent::DefaultNeighbours(e));

    bool quitting = false;  // on the loop
    auto quit = [&] {
      if (quitting) return;
      quitting = true;
      model->Shutdown();
      loop.Stop();
    };
    std::vector<std::jthread> balloons;  // on the loop
    model->OnSession = [&](bool active, const std::string& summary) {
      if (!hooks.Notify) return;
      std::string title = active ? "A browser is controlling this computer" : "Session ended";
      std::string text = active ? summary + " Use the Tavilo icon by the clock to disconnect."
                                : "No browser is controlling this computer now.";
      balloons.emplace_back([notify = hooks.Notify, title, text] { notify(title, text); });
    };
    QuitSignals signals(set, [&] { loop.Post(quit); });

    loop.Post([&] { model->Start(); });
    if (startedNoArgs) {
      loop.Post([&] {
        agent::Status s = model->Status();
        if (s.Enrolled || s.PendingCode || s.PendingComputer || s.Working) return;
        base::Error err = hooks.AddToAccount ? hooks.AddToAccount(*model)
                                             : base::Error::New("adding this computer isn't available here");
        if (err) base::Logf("add on start: %v", err);
      });
    }
    std::jthread server([&] { control.Serve(*model, [&] { loop.Post(quit); }); });
    loop.Run();
    base::Logf("stopped");
    control.Close();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  base::FlushLog();
  return 0;
}

}  // namespace cli
