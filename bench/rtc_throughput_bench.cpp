// Data-channel throughput through coturn, relay-only over UDP, in a private
// network namespace: our stack to headless Chromium, and one Chromium page to
// another, each over an ordered reliable channel in 64 KiB messages with the
// sender keeping between 1 and 4 MiB buffered. The receiver times each
// transfer from its first message to its last; the first message's bytes are
// left out of the rate, as they arrived before the clock started. Prints every
// run, the medians and their ratio; bench/figures.json holds the goal.
// Needs root (for the namespace), /usr/bin/chromium, turnserver and node.
//
//   sudo ./build/bench/rtc_throughput_bench [runs=3] [MiB=64]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rig/rig.h"
#include "internal/base/format.h"
#include "internal/rtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMessage = 64 * 1024;
// The sender fills to kHigh, then waits for the buffer to drain to kLow. A full refill from 1 to 4
// MiB is 48 messages of 64 KiB.
constexpr uint64_t kLow = 1 << 20;
constexpr uint64_t kHigh = 4 << 20;
const char* kTurnUrl = "turn:127.0.0.1:3478?transport=udp";

base::Json pageConfig() {
  base::Json servers = base::Json::array();
  servers.push_back({{"urls", kTurnUrl}, {"username", rig::Turn::kUser}, {"credential", rig::Turn::kPassword}});
  // With the "relay" policy a page offers and uses relayed candidates alone. Otherwise ICE could
  // pair the ends directly on loopback and the run would bypass coturn.
  return {{"iceServers", servers}, {"iceTransportPolicy", "relay"}};
}

bool isType(const base::Json& e, const char* type) { return e.is_object() && e.value("type", "") == type; }

// Mbit/s of a {type: "done"} report.
base::Result<double> rateOf(const std::optional<base::Json>& done) {
  if (!done) return base::Error::New("the receiver did not report the transfer's end in time");
  // For 64 MiB with a first message of 64 KiB received in 1,000 ms, 67,108,864 - 65,536 =
  // 67,043,328 bytes count, which gives 536.3 Mbit/s.
  double bytes = (*done)["bytes"].get<double>() - (*done)["firstBytes"].get<double>();
  double ms = (*done)["ms"].get<double>();
  if (ms <= 0) return base::Error::New("the transfer took no measurable time");
  return bytes * 8 / (ms / 1000) / 1e6;
}

// Carries trickled candidates between two ends until destroyed.
class Pump {
 public:
  // Destroying the jthread requests a stop and joins, so what a step captures by reference must
  // outlive the Pump. The stop is seen only between steps, so each step has to return by itself.
  explicit Pump(std::function<void(std::stop_token)> step) : thread_([step](std::stop_token st) {
    while (!st.stop_requested()) step(st);
  }) {}

 private:
  std::jthread thread_;
};

// Our stack makes the offer and sends, page 0 answers and receives. The two trade candidates only
// until the channel opens, then the bulk transfer runs and the page's own report gives the rate.
base::Result<double> oursToChromium(rig::Browser& browser, uint64_t total) {
  browser.ClearEvents();  // nothing of an earlier run is taken for this one
  if (!browser.Call("start", base::Json::array({pageConfig()}), 0).ok())
    return base::Error::New("page 0 did not start a peer connection");
  rtc::API api({});
  rtc::Configuration config;
  config.iceServers = {{{kTurnUrl}, rig::Turn::kUser, rig::Turn::kPassword}};
  config.iceTransportPolicy = rtc::IceTransportPolicy::kRelay;
  ASSIGN_OR_RETURN(auto pc, api.NewPeerConnection(config));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Json> mine;
  // Candidates found before the page has the offer wait in this list, and the pump below forwards
  // them once both descriptions are set. The handler has to be in place before
  // SetLocalDescription, which starts the gathering.
  pc->OnICECandidate([&](const rtc::IceCandidateInit& c) {
    std::lock_guard l(mu);
    mine.push_back({{"candidate", c.candidate}, {"sdpMid", c.sdpMid.value_or("0")},
                    {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
  });
  ASSIGN_OR_RETURN(auto ch, pc->CreateDataChannel("bulk", {}));
  ch->SetBufferedAmountLowThreshold(kLow);
  ch->OnBufferedAmountLow([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  ASSIGN_OR_RETURN(auto offer, pc->CreateOffer({}));
  RETURN_IF_ERROR(pc->SetLocalDescription(offer));
  ASSIGN_OR_RETURN(auto answer, browser.Call("answer", base::Json::array({offer.sdp}), 0));
  RETURN_IF_ERROR(pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer.get<std::string>()}));
  // This index outlives each step of the pump, so a candidate is forwarded once however many steps
  // run.
  size_t sent = 0;
  {
    Pump pump([&](std::stop_token) {
      std::vector<base::Json> batch;
      {
        // New candidates are copied out under the lock and sent after it is released, so the
        // candidate handler never waits for a call into the page.
        std::lock_guard l(mu);
        for (; sent < mine.size(); sent++) batch.push_back(mine[sent]);
      }
      for (auto& c : batch) (void)browser.Call("addCandidate", base::Json::array({c}), 0);
      // The 20 ms wait also paces the pump, which would otherwise spin when neither side has a
      // candidate.
      while (auto ev = browser.WaitEvent([](const base::Json& e) { return isType(e, "candidate"); }, 20ms, 0))
        (void)pc->AddICECandidate({(*ev)["candidate"].get<std::string>()});
    });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (ch->ReadyState() != rtc::DataChannelState::kOpen && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // The loop above ends on an open channel or on the deadline, so the state is read again to
    // tell which.
    if (ch->ReadyState() != rtc::DataChannelState::kOpen) {
      (void)pc->Close();
      return base::Errorf("our channel did not open (ICE %s)", rtc::IceConnectionStateName(pc->ICEConnectionState()));
    }
  }
  // The page must know the total before the first message arrives, as it reports "done" by itself.
  if (!browser.Call("expect", base::Json::array({total}), 0).ok()) return base::Error::New("page 0 refused the transfer");
  rtc::Bytes msg(kMessage, 0x5a);
  for (uint64_t left = total; left > 0;) {
    // The amount is checked before each send, so the buffer can pass kHigh by less than one
    // message.
    while (left > 0 && ch->BufferedAmount() < kHigh) {
      RETURN_IF_ERROR(ch->Send(msg));
      // Each message is sent whole, and the min keeps the unsigned count from wrapping below zero.
      // Totals in whole MiB divide evenly: 64 MiB is 1,024 messages.
      left -= std::min<uint64_t>(left, kMessage);
    }
    // After a time-out the loop goes on even above kLow, and the inner loop tops the buffer up
    // from there: at 3 MiB, with 16 messages.
    std::unique_lock l(mu);
    // The callback wakes this; the time-out only guards a missed edge.
    cv.wait_for(l, 5ms, [&] { return ch->BufferedAmount() <= kLow; });
  }
  // Up to 4 MiB may still be buffered when the last Send returns, so the connection stays open
  // until the page reports the end.
  auto done = browser.WaitEvent([](const base::Json& e) { return isType(e, "done"); }, 300s, 0);
  (void)pc->Close();
  return rateOf(done);
}

base::Result<double> chromiumToChromium(rig::Browser& browser, uint64_t total) {
  browser.ClearEvents();
  for (int page : {0, 1})
    if (!browser.Call("start", base::Json::array({pageConfig()}), page).ok())
      return base::Errorf("page %d did not start a peer connection", page);
  ASSIGN_OR_RETURN(auto offer, browser.Call("offer", base::Json::array(), 0));
  ASSIGN_OR_RETURN(auto answer, browser.Call("answer", base::Json::array({offer}), 1));
  if (!browser.Call("accept", base::Json::array({answer}), 0).ok()) return base::Error::New("page 0 refused the answer");
  {
    // A candidate from one page goes to the other, 1 - from. This thread takes only "candidate"
    // events, leaving page 0's "open" to the wait below.
    Pump pump([&](std::stop_token) {
      for (int from : {0, 1})
        while (auto ev = browser.WaitEvent([](const base::Json& e) { return isType(e, "candidate"); }, 10ms, from)) {
          base::Json c = {{"candidate", (*ev)["candidate"]}, {"sdpMid", (*ev)["sdpMid"]},
                          {"sdpMLineIndex", (*ev)["sdpMLineIndex"]}};
          (void)browser.Call("addCandidate", base::Json::array({c}), 1 - from);
        }
    });
    if (!browser.WaitEvent([](const base::Json& e) { return isType(e, "open"); }, 20s, 0))
      return base::Error::New("the pages' channel did not open");
  }
  if (!browser.Call("expect", base::Json::array({total}), 1).ok()) return base::Error::New("page 1 refused the transfer");
  // Page 0 gets the same message size and buffer marks as our sender, so the two rates compare
  // like with like.
  if (!browser.Call("sendBulk", base::Json::array({total, kMessage, kLow, kHigh}), 0).ok())
    return base::Error::New("page 0 did not send");
  return rateOf(browser.WaitEvent([](const base::Json& e) { return isType(e, "done"); }, 300s, 1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count averages the middle two: 400, 500, 520 and 600 give 510. The list must not be
  // empty, which main ensures with at least one run.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The 64-bit factor keeps large sizes from overflowing int: 4,096 MiB is 2^32 bytes. Text that
  // is not a number reads as 0 and is raised to 1.
  uint64_t total = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 64) * uint64_t{1 << 20};
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/turnserver", "/usr/bin/node"}) {
    if (access(p, X_OK) != 0) {
      std::fprintf(stderr, "rtc_throughput_bench: needs %s\n", p);
      // Exit code 2 means the machine cannot run the benchmark, 1 that the setup or a transfer
      // failed.
      return 2;
    }
  }
  // The rig's pages are found from the source folder, as under ctest.
  setenv("TAVILO_SOURCE_DIR", TAVILO_SOURCE_DIR, 0);
  // First, before any thread: everything below lives in this namespace.
  if (base::Error err = rig::EnterPrivateNetwork()) {
    std::fprintf(stderr, "rtc_throughput_bench: %s\n", err.Text().c_str());
    return 2;
  }
  auto turn = rig::Turn::Start(rig::Turn::Listeners::kUdp);
  if (!turn.ok()) {
    std::fprintf(stderr, "rtc_throughput_bench: coturn: %s\n", turn.error().Text().c_str());
    return 1;
  }
  // Page 0 takes part in both kinds of run, page 1 only in the one between pages.
  auto browser = rig::Browser::Start(2, "file://" + rig::RigDir() + "/throughput.html");
  if (!browser.ok()) {
    std::fprintf(stderr, "rtc_throughput_bench: chromium: %s\n", browser.error().Text().c_str());
    return 1;
  }
  std::printf("data channel throughput, relay-only through coturn over UDP, %d MiB per run in %zu KiB messages\n",
              static_cast<int>(total >> 20), kMessage / 1024);
  std::vector<double> ours, chromium;
  for (int i = 0; i < runs; i++) {
    auto a = oursToChromium(**browser, total);
    if (!a.ok()) {
      std::fprintf(stderr, "rtc_throughput_bench: ours -> chromium, run %d: %s\n", i + 1, a.error().Text().c_str());
      return 1;
    }
    ours.push_back(*a);
    std::printf("  run %d  ours -> chromium      %8.1f Mbit/s\n", i + 1, *a);
    // Output to a pipe or file is block-buffered, so without the flush a finished run would not
    // show until much later.
    std::fflush(stdout);
    auto b = chromiumToChromium(**browser, total);
    if (!b.ok()) {
      std::fprintf(stderr, "rtc_throughput_bench: chromium -> chromium, run %d: %s\n", i + 1, b.error().Text().c_str());
      return 1;
    }
    chromium.push_back(*b);
    std::printf("  run %d  chromium -> chromium  %8.1f Mbit/s\n", i + 1, *b);
    std::fflush(stdout);
  }
  // The ratio is of the two medians, not a median of per-run ratios. Above 1 means our sender was
  // faster.
  double mo = median(ours), mc = median(chromium), ratio = mc > 0 ? mo / mc : 0;
  std::printf("median  ours -> chromium      %8.1f Mbit/s\n", mo);
  std::printf("median  chromium -> chromium  %8.1f Mbit/s\n", mc);
  std::printf("ratio   %.2f\n", ratio);
  return 0;
}
