// One 1920x1080 picture through the console-host client and the console host
// over loopback (TakeDamage, then Capture) against the same two calls on the
// console host's own Windows desktop in this process, both over the fake td
// layer's screen copy. Prints the medians of 101 rounds, interleaved; the
// target is at most 1.5x the in-process figure plus 2 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/consolewindows/host.h"
#include "internal/consolewindows/proxy.h"
#include "internal/desktop/windows.h"
#include "internal/platform/td/fake_td.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kRounds = 101;
constexpr char kToken[] = "console-host-bench";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// TakeDamage and Capture; the time, or a negative value on failure.
double round(desktop::Desktop& d) {
  auto start = Clock::now();
  (void)d.TakeDamage();
  auto frame = d.Capture();
  auto took = Clock::now() - start;
  if (!frame.ok()) {
    std::printf("capture: %s\n", frame.error().Text().c_str());
    return -1;
  }
  return ms(took);
}

}  // namespace

int main() {
  setenv("TAVILO_CONSOLE_HOST", "1", 1);
  td::fake::Reset();
  std::vector<uint8_t> screen(static_cast<size_t>(kW) * kH * 4);
  for (size_t i = 0; i < screen.size(); i++) screen[i] = static_cast<uint8_t>(i * 13);
  td::fake::SetScreen(kW, kH, std::move(screen));

  auto listener = consolewindows::Listen();
  if (!listener.ok()) {
    std::printf("consolehost_bench: %s\n", listener.error().Text().c_str());
    return 1;
  }
  consolewindows::StopSignal stop;
  std::thread host([&] { (void)consolewindows::ServeUntil(*listener, kToken, stop); });
  std::string address = listener->Address();
  auto proxy = consolewindows::DialDynamic(
      [&]() -> base::Result<consolewindows::Endpoint> { return consolewindows::Endpoint{address, kToken}; });
  auto local = desktop::Open("");
  int status = 0;
  if (!proxy.ok() || !local.ok()) {
    std::printf("consolehost_bench: %s\n",
                (!proxy.ok() ? proxy.error() : local.error()).Text().c_str());
    status = 1;
  } else if (base::Error err = (*proxy)->BeginRemoteSession()) {
    std::printf("consolehost_bench: session: %s\n", err.Text().c_str());
    status = 1;
  } else {
    std::vector<double> remote, inProcess;
    for (int i = 0; i < 5; i++) round(**proxy), round(**local);  // warm buffers and sockets
    for (int i = 0; i < kRounds && status == 0; i++) {
      double r = round(**proxy);
      double l = round(**local);
      if (r < 0 || l < 0) status = 1;
      remote.push_back(r);
      inProcess.push_back(l);
    }
    if (status == 0) {
      double r = median(remote), l = median(inProcess);
      double goal = 1.5 * l + 2.0;
      std::printf("in process: median %.3f ms\n", l);
      std::printf("through the console host: median %.3f ms (%.2fx; target <= 1.5x + 2 ms = %.3f ms: %s)\n",
                  r, r / l, goal, r <= goal ? "met" : "MISSED");
    }
    (*proxy)->EndRemoteSession();
  }
  if (proxy.ok()) (*proxy)->Close();
  if (local.ok()) (*local)->Close();
  stop.Close();
  listener->Shutdown();
  host.join();
  return status;
}
