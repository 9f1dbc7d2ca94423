// linkemu: the emulated link as a program, for tests that start it beside
// coturn. Prints "listening 127.0.0.1:PORT" once it forwards, and its
// counters on standard error when SIGTERM or SIGINT ends it.
//
//   linkemu --target 127.0.0.1:3478 [--listen-port 0] [--rate 3000000]
//           [--delay-ms 40] [--loss 0.01] [--queue-ms 100] [--seed 1]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/linkemu/forwarder.h"
#include "internal/base/format.h"

namespace {

// Ends the process with status 2 and never returns, so callers can use a checked value right after
// the check without an else branch. A forwarder that fails to start leaves through here too.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "linkemu: %s\n", problem.c_str());
  std::exit(2);
}

// Accepts the text only if strtod consumes all of it: "0.01" passes, while "40ms" stops at the "m"
// and an empty value has nothing to read, so both end the program through usage.
double number(const std::string& flag, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!*text || *end) usage(flag + " needs a number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  linkemu::ForwarderOptions opt;
  bool haveTarget = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Every option takes a value, so this check comes before the name is looked at: a misspelt
    // last option is reported as lacking a value, not as unknown.
    if (i + 1 >= argc) usage(a + " needs a value");
    const char* v = argv[++i];
    if (a == "--target") {
      auto t = linkemu::ParseAddress(v);
      if (!t.ok()) usage(t.error().Text());
      opt.target = *t;
      haveTarget = true;
    } else if (a == "--listen-port") {
      double p = number(a, v);
      if (p < 0 || p > 65535) usage("bad --listen-port");
      opt.listenPort = static_cast<uint16_t>(p);
    } else if (a == "--rate") {
      opt.up.rateBitsPerSecond = opt.down.rateBitsPerSecond = static_cast<int64_t>(number(a, v));
    } else if (a == "--delay-ms") {
      // Multiplied before the cast so that fractions of a millisecond survive: 0.5 becomes 500
      // microseconds, not 0.
      opt.up.delay = opt.down.delay = std::chrono::microseconds(static_cast<int64_t>(number(a, v) * 1000));
    } else if (a == "--loss") {
      opt.up.lossRate = opt.down.lossRate = number(a, v);
    } else if (a == "--queue-ms") {
      opt.up.queueLimit = opt.down.queueLimit = std::chrono::microseconds(static_cast<int64_t>(number(a, v) * 1000));
    } else if (a == "--seed") {
      opt.up.seed = opt.down.seed = static_cast<uint32_t>(number(a, v));
    } else {
      usage("unknown option " + a);
    }
  }
  if (!haveTarget) usage("--target is needed");

  // Blocked before the forwarder's thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads created later inherit this mask. A signal that arrives before sigwait stays pending,
  // so an early stop still reaches the counters.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto fwd = linkemu::Forwarder::Start(opt);
  if (!fwd.ok()) usage(fwd.error().Text());
  // The port comes from the forwarder, not the options, because --listen-port 0 names no usable
  // port.
  std::printf("listening 127.0.0.1:%u\n", (*fwd)->Port());
  // Standard output to a pipe is block buffered, so without the flush a waiting test would not see
  // the line while the program runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  linkemu::ForwarderCounters c = (*fwd)->Counters();
  std::fprintf(stderr,
               "linkemu: %llu clients; up %llu delivered, %llu lost, %llu overflowed; "
               "down %llu delivered (%llu bytes), %llu lost, %llu overflowed\n",
               (unsigned long long)c.clients, (unsigned long long)c.up.delivered, (unsigned long long)c.up.lost,
               (unsigned long long)c.up.overflowed, (unsigned long long)c.down.delivered,
               (unsigned long long)c.down.deliveredBytes, (unsigned long long)c.down.lost,
               (unsigned long long)c.down.overflowed);
  return 0;
}
