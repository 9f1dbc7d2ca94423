// CPU cost of the video send path per RTP packet: packetise, interceptors
// (transport-wide stamp, estimator record, pacer queue and egress), SRTP and
// a UDP send on loopback. Prints the cost per packet, the packets per second
// one core sustains and the CPU share of 3,261 packets/s (30 Mbit/s in
// 1,150-byte packets), with the SRTP profile sessions with Chromium
// negotiate (AEAD_AES_128_GCM: our DTLS lists it first and Chromium offers
// it), then the same with AES_CM_128_HMAC_SHA1_80, which a peer without GCM
// gets, for reference.
//
//   ./build/bench/rtc_send_path_bench [packets]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "internal/rtc/bandwidth_estimator.h"
#include "internal/rtc/congestion_control.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/sample_track.h"
#include "internal/rtc/srtp_session.h"
#include "internal/rtc/twcc.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds per packet of `packets` through the send path with SRTP
// `profile`, or a negative number when it could not run.
double perPacket(int profile, long packets) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("socket");
    return -1;
  }
  rtc::Bytes km(rtc::SrtpKeyingLength(profile), 7);
  auto srtp = rtc::SrtpSession::Create(profile, km, false);
  if (!srtp.ok()) {
    std::fprintf(stderr, "%s\n", srtp.error().Text().c_str());
    return -1;
  }
  base::FakeClock clock;
  auto pacer = std::make_shared<rtc::LeakyBucketPacer>(
      clock, rtc::PacerOptions{.initialBitrate = 1'000'000'000, .maxQueuedPackets = 100000, .startThread = false});
  rtc::MediaEngine engine;
  rtc::InterceptorRegistry reg;
  reg.Add(rtc::NewCongestionControlFactory(
      [&](base::Clock& c) { return rtc::NewSendSideBwe(c, {.initialBitrate = 30'000'000, .pacer = pacer}); }, nullptr));
  (void)rtc::ConfigureTwccSender(engine, reg);
  (void)rtc::RegisterDefaultInterceptors(engine, reg);
  auto chain = reg.Build(clock);
  if (!chain.ok()) return -1;
  uint64_t sendErrors = 0;
  rtc::StreamInfo info{.ssrc = 1, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                       .headerExtensions = {{rtc::kTransportCcUri, 1}},
                       .rtcpFeedback = {{"nack", ""}, {"transport-cc", ""}}};
  auto writer = (*chain)->BindLocalStream(info, [&](const rtc::RtpHeader& h, std::span<const uint8_t> p) {
    auto sealed = (*srtp)->ProtectRtp(rtc::MarshalRtp(h, p));
    if (!sealed.ok() || send(tx, sealed->data(), sealed->size(), MSG_DONTWAIT) < 0) sendErrors++;
    return base::Error();
  });
  struct W : rtc::TrackLocalWriter {
    rtc::RtpWriteFn fn;
    base::Error WriteRTP(const rtc::RtpHeader& h, std::span<const uint8_t> p) override { return fn(h, p); }
  };
  auto w = std::make_shared<W>();
  w->fn = writer;
  rtc::SampleTrack track({"video/VP8", 90000}, "screen0", "tavilo");
  if (!track.Bind({"b", {{{"video/VP8", 90000}, 96}}, info.headerExtensions, 1, w}).ok()) return -1;

  // Frames of 100 packets: a 30 Mbit/s stream at about 33 frames a second.
  std::vector<uint8_t> frame(100 * 1130, 0x5A);
  long sent = 0;
  double start = cpuSeconds();
  while (sent < packets) {
    if (base::Error err = track.WriteSample({frame, std::chrono::milliseconds(33), 0}); err) return -1;
    clock.Advance(std::chrono::milliseconds(5));
    pacer->Process(clock.Now());
    sent += 100;
    // Drain the receiving socket now and then so loopback keeps accepting.
    char buf[2048];
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  double cpu = cpuSeconds() - start;
  close(rx);
  close(tx);
  if (sendErrors) std::printf("%lu send errors\n", static_cast<unsigned long>(sendErrors));
  return cpu / static_cast<double>(sent);
}

}  // namespace

int main(int argc, char** argv) {
  long packets = argc > 1 ? std::stol(argv[1]) : 200000;
  double gcm = perPacket(rtc::kSrtpAeadAes128Gcm, packets);
  double cm = perPacket(rtc::kSrtpAes128CmSha1_80, packets);
  if (gcm < 0 || cm < 0) return 1;
  std::printf("send path, AEAD_AES_128_GCM: %ld packets, %.2f us CPU per packet (includes draining the receiver), "
              "%.0f packets/s per core\n",
              packets, gcm * 1e6, 1 / gcm);
  std::printf("3,261 packets/s (30 Mbit/s) cost %.1f ms CPU per second\n", gcm * 3261 * 1000);
  std::printf("with AES_CM_128_HMAC_SHA1_80 instead: %.2f us CPU per packet, %.1f ms CPU a second at 3,261 "
              "packets/s\n",
              cm * 1e6, cm * 3261 * 1000);
  return 0;
}
