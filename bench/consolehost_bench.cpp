// One 1920x1080 picture through the console-host client and the console host
// over loopback (TakeDamage, then Capture) against the same two calls on the
// console host's own Windows desktop in this process, both over the fake td
// layer's screen copy. Prints the medians of 101 rounds, interleaved, and
// the allowance the way through the console host is judged against: 1.5x the
// in-process figure plus 2 ms.
//
// Interleaved with those, the same 1920x1080 answer goes over a loopback
// pair once sealed (as the host and client send it) and once as plain
// bytes: the difference is what sealing and checking a record costs, set
// against the picture's way through the console host. bench/figures.json
// holds the goals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/consolewindows/host.h"
#include "internal/consolewindows/protocol.h"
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

// One end of a loopback pair writes `record` and the other reads it; the
// time, or a negative value on failure. Sealed: as a response; else the
// encoded bytes as they stand.
struct pipePair {
  consolewindows::Channel client, server;
  std::vector<uint8_t> buf;
};

double transfer(pipePair& p, const consolewindows::Response& res, const std::vector<uint8_t>& plain, bool sealed) {
  auto start = Clock::now();
  base::Error writeErr, readErr;
  std::thread writer([&] {
    writeErr = sealed ? consolewindows::WriteResponse(p.server, res) : p.server.Transport().Write(plain);
  });
  if (sealed) {
    consolewindows::Response got;
    readErr = consolewindows::ReadResponse(p.client, p.buf, got);
  } else {
    p.buf.resize(plain.size());
    readErr = p.client.Transport().ReadFull(p.buf);
  }
  writer.join();
  auto took = Clock::now() - start;
  if (writeErr || readErr) {
    std::printf("transfer: %s\n", (writeErr ? writeErr : readErr).Text().c_str());
    return -1;
  }
  return ms(took);
}

base::Result<pipePair> sealedPair() {
  ASSIGN_OR_RETURN(consolewindows::Listener l, consolewindows::Listen());
  ASSIGN_OR_RETURN(consolewindows::Conn c, consolewindows::Dial(l.Address(), std::chrono::seconds(5)));
  ASSIGN_OR_RETURN(consolewindows::Conn s, l.Accept());
  pipePair p{consolewindows::Channel(std::move(c)), consolewindows::Channel(std::move(s)), {}};
  base::Error hostErr;
  std::thread host([&] { hostErr = consolewindows::ServerHandshake(p.server, kToken); });
  base::Error err = consolewindows::ClientHandshake(p.client, kToken);
  host.join();
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(hostErr);
  return p;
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
  auto pair = sealedPair();
  std::vector<uint8_t> picture(static_cast<size_t>(kW) * kH * 4, 0x5A);
  consolewindows::Response answer;
  answer.Frame = picture;
  answer.Width = kW;
  answer.Height = kH;
  answer.Stride = kW * 4;
  const std::vector<uint8_t> plain = consolewindows::EncodeResponse(answer);
  int status = 0;
  if (!pair.ok()) {
    std::printf("consolehost_bench: %s\n", pair.error().Text().c_str());
    status = 1;
  }
  if (status != 0) {
  } else if (!proxy.ok() || !local.ok()) {
    std::printf("consolehost_bench: %s\n",
                (!proxy.ok() ? proxy.error() : local.error()).Text().c_str());
    status = 1;
  } else if (base::Error err = (*proxy)->BeginRemoteSession()) {
    std::printf("consolehost_bench: session: %s\n", err.Text().c_str());
    status = 1;
  } else {
    std::vector<double> remote, inProcess, sealedTransfer, plainTransfer;
    for (int i = 0; i < 5; i++) {  // warm buffers and sockets
      round(**proxy), round(**local);
      transfer(*pair, answer, plain, true), transfer(*pair, answer, plain, false);
    }
    for (int i = 0; i < kRounds && status == 0; i++) {
      double r = round(**proxy);
      double l = round(**local);
      double s = transfer(*pair, answer, plain, true);
      double p = transfer(*pair, answer, plain, false);
      if (r < 0 || l < 0 || s < 0 || p < 0) status = 1;
      remote.push_back(r);
      inProcess.push_back(l);
      sealedTransfer.push_back(s);
      plainTransfer.push_back(p);
    }
    if (status == 0) {
      double r = median(remote), l = median(inProcess);
      std::printf("in process: median %.3f ms\n", l);
      std::printf("in process, 1.5x plus 2 ms: %.3f ms\n", 1.5 * l + 2.0);
      std::printf("through the console host: median %.3f ms (%.2fx in process)\n", r, r / l);
      double sealedMs = median(sealedTransfer), plainMs = median(plainTransfer);
      double cost = sealedMs - plainMs;
      std::printf("one 1080p answer over loopback: sealed median %.3f ms, plain median %.3f ms\n", sealedMs,
                  plainMs);
      std::printf("sealing and checking it: %.3f ms, %.1f %% of the picture through the console host, "
                  "%.1f %% of the plain transfer\n",
                  cost, 100 * cost / r, 100 * cost / plainMs);
    }
    if (status == 0) {
      // The figures above are of a still screen, whose changed rows are
      // none; here every row changes before each round, so the whole picture
      // crosses (printed for the record, no target).
      std::vector<uint8_t> frames[2];
      for (int k = 0; k < 2; k++) {
        frames[k].resize(static_cast<size_t>(kW) * kH * 4);
        for (size_t i = 0; i < frames[k].size(); i++) frames[k][i] = static_cast<uint8_t>(i * 13 + k * 101);
      }
      std::vector<double> remoteAll, localAll;
      for (int i = 0; i < 31 && status == 0; i++) {
        td::fake::SetScreen(kW, kH, frames[i % 2]);
        double r = round(**proxy);
        td::fake::SetScreen(kW, kH, frames[(i + 1) % 2]);
        double l = round(**local);
        if (r < 0 || l < 0) status = 1;
        remoteAll.push_back(r);
        localAll.push_back(l);
      }
      if (status == 0) {
        std::printf("every row changed: in process median %.3f ms, through the console host median %.3f ms\n",
                    median(localAll), median(remoteAll));
      }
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
