#include <algorithm>

#include <gtest/gtest.h>

#include "internal/rtc/nack.h"
#include "internal/rtc/reports.h"
#include "internal/rtc/sample_track.h"
#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

StreamInfo videoInfo() {
  return StreamInfo{.ssrc = 7, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                    .headerExtensions = {{"urn:x", 3}, {kTransportCcUri, 4}, {kTransportCcUri, 5}},
                    .rtcpFeedback = {{"nack", ""}, {"transport-cc", ""}}, .cname = "tavilo"};
}

// A NACK responder over a wire that records the sequence numbers sent.
struct ResponderRig {
  explicit ResponderRig(size_t history) {
    InterceptorRegistry reg;
    reg.Add(NewNackResponderFactory(history, stats));
    auto built = reg.Build(clock);
    EXPECT_TRUE(built.ok());
    chain = *built;
    write = chain->BindLocalStream(videoInfo(), [this](const RtpHeader& h, std::span<const uint8_t>) {
      wire.push_back(h.sequenceNumber);
      return base::Error();
    });
  }
  void Send(uint16_t seq, bool padding = false) {
    RtpHeader h;
    h.ssrc = 7;
    h.sequenceNumber = seq;
    h.padding = padding;
    h.paddingSize = padding ? 255 : 0;
    ASSERT_FALSE(write(h, padding ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2}));
  }
  // The resends one datagram draws: its NACK for `pairs` after `also`.
  std::vector<uint16_t> Feedback(std::vector<NackPair> pairs, std::vector<RtcpPacket> also = {}) {
    wire.clear();
    also.push_back(TransportLayerNack{1, 7, std::move(pairs)});
    chain->OnRtcp(also, clock.Now());
    return wire;
  }

  base::FakeClock clock;
  std::shared_ptr<NackResponderStats> stats = std::make_shared<NackResponderStats>();
  std::shared_ptr<InterceptorChain> chain;
  RtpWriteFn write;
  std::vector<uint16_t> wire;
};

// What the responder resends of a history with media, padding-only probe
// packets, and numbers that never came its way (a frame cut short).
TEST(Interceptors, NackResponderResendsOnlyMediaStillInItsWindow) {
  ResponderRig rig(64);
  // Media across the wrap is resent.
  for (uint16_t s = 65530; s != 10; s++) rig.Send(s);
  EXPECT_EQ(rig.Feedback(NackPairsFor(std::vector<uint16_t>{65534, 3})), (std::vector<uint16_t>{65534, 3}));
  // Then 10..19 padding, 20..99 never written, 100 media: the window of 64
  // now starts at 37.
  for (uint16_t s = 10; s < 20; s++) rig.Send(s, true);
  rig.Send(100);
  struct Case {
    uint16_t seq;
    bool resent;
  } cases[] = {
      {100, true},     // the newest
      {65535, false},  // media whose slot still holds it, but older than the window
      {9, false},      // likewise
      {15, false},     // padding
      {50, false},     // never written
  };
  for (const Case& c : cases) {
    rig.stats->resent = 0;
    auto wire = rig.Feedback({{c.seq, 0}});
    EXPECT_EQ(rig.stats->resent, c.resent ? 1u : 0u) << c.seq;
    EXPECT_EQ(wire, c.resent ? std::vector<uint16_t>{c.seq} : std::vector<uint16_t>{}) << c.seq;
  }
}

// A receiver that asks in a loop: each packet goes out again at most once per
// round trip, and one datagram draws at most kMaxResendsPerFeedback resends.
TEST(Interceptors, NackResponderThrottlesALoopingReceiver) {
  ResponderRig rig(1024);
  for (uint16_t s = 0; s < 600; s++) rig.Send(s);
  auto resends = [&](std::vector<NackPair> pairs, std::vector<RtcpPacket> also = {}) {
    return rig.Feedback(std::move(pairs), std::move(also)).size();
  };
  // The same packets named a thousand times in one datagram: once.
  EXPECT_EQ(resends(std::vector<NackPair>(1000, NackPair{5, 0xFFFF})), 17u);
  EXPECT_EQ(rig.stats->throttled, 999u * 17);
  // Asked again: not within the 100 ms assumed before any report, then again.
  rig.clock.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(resends({{5, 0}}), 0u);
  rig.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(resends({{5, 0}}), 1u);

  // Every packet of the history at once: the first kMaxResendsPerFeedback.
  std::vector<uint16_t> all;
  for (uint16_t s = 100; s < 600; s++) all.push_back(s);
  rig.stats->throttled = 0;
  EXPECT_EQ(resends(NackPairsFor(all)), kMaxResendsPerFeedback);
  EXPECT_EQ(rig.stats->throttled, all.size() - kMaxResendsPerFeedback);

  // A measured round trip of 40 ms replaces the assumed one; one that claims
  // nothing at all counts as the 20 ms floor.
  auto reportOf = [&](std::chrono::milliseconds rtt) -> RtcpPacket {
    uint32_t sentAt = static_cast<uint32_t>(NtpTime(rig.clock.WallNow() - rtt) >> 16);
    return ReceiverReport{1, {ReceptionReport{.ssrc = 7, .lastSenderReport = sentAt, .delay = 0}}};
  };
  rig.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(resends({{50, 0}}, {reportOf(std::chrono::milliseconds(40))}), 1u);
  rig.clock.Advance(std::chrono::milliseconds(39));
  EXPECT_EQ(resends({{50, 0}}), 0u);
  rig.clock.Advance(std::chrono::milliseconds(2));
  EXPECT_EQ(resends({{50, 0}}), 1u);
  rig.clock.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(resends({{50, 0}}, {reportOf(std::chrono::milliseconds(0))}), 0u);
  rig.clock.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(resends({{50, 0}}), 1u);
}

// Outgoing packets: NACK responder above the transport-wide stamp, so a resend
// gets a fresh transport-wide number.
TEST(Interceptors, ChainOrderStampsResendsAndFeedbackRoundTrips) {
  base::FakeClock clock;
  auto nackStats = std::make_shared<NackResponderStats>();
  InterceptorRegistry reg;
  reg.Add(NewTwccSenderFactory());
  reg.Add(NewNackResponderFactory(64, nackStats));
  auto chain = reg.Build(clock);
  ASSERT_TRUE(chain.ok());
  std::vector<RtpHeader> wire;
  auto w = (*chain)->BindLocalStream(videoInfo(), [&](const RtpHeader& h, std::span<const uint8_t>) {
    wire.push_back(h);
    return base::Error();
  });
  for (uint16_t s = 100; s < 105; s++) {
    RtpHeader h;
    h.ssrc = 7;
    h.sequenceNumber = s;
    ASSERT_FALSE(w(h, std::vector<uint8_t>{1, 2}));
  }
  // The last id registered for the URI is used.
  ASSERT_EQ(TransportSequence(wire[0], 5), std::optional<uint16_t>(1));
  EXPECT_FALSE(TransportSequence(wire[0], 4));
  RtcpPacket nack = TransportLayerNack{1, 7, NackPairsFor(std::vector<uint16_t>{101, 103, 90})};
  (*chain)->OnRtcp(std::span<const RtcpPacket>(&nack, 1), clock.Now());
  ASSERT_EQ(wire.size(), 7u);
  EXPECT_EQ(wire[5].sequenceNumber, 101);
  EXPECT_EQ(wire[6].sequenceNumber, 103);
  EXPECT_EQ(wire[5].ssrc, 7u);
  EXPECT_EQ(TransportSequence(wire[6], 5), std::optional<uint16_t>(7));
  EXPECT_EQ(nackStats->resent, 2u);
  EXPECT_EQ(nackStats->missed, 1u);

  // A receiver from the same stack reports the arrivals, lost ones included.
  InterceptorRegistry rreg;
  rreg.Add(NewTwccReceiverFactory(100ms));
  auto rx = rreg.Build(clock);
  ASSERT_TRUE(rx.ok());
  (*rx)->BindRemoteStream(videoInfo());
  std::vector<RtcpPacket> fbs;
  (*rx)->BindRtcpWriter([&](std::span<const RtcpPacket> p) {
    auto parsed = ParseRtcp(MarshalRtcp(p));
    EXPECT_TRUE(parsed.ok());
    fbs.insert(fbs.end(), parsed->begin(), parsed->end());
    return base::Error();
  });
  for (size_t i = 0; i < wire.size(); i++) {
    if (i == 2) continue;  // lost on the way
    clock.Advance(3ms);
    (*rx)->OnRemoteRtp(wire[i], 100, clock.Now());
  }
  clock.Advance(100ms);
  (*rx)->Tick(clock.Now());
  ASSERT_EQ(fbs.size(), 1u);
  auto results = TwccResults(std::get<TransportLayerCc>(fbs[0]));
  ASSERT_EQ(results.size(), 7u);
  EXPECT_FALSE(results[2].received);
  EXPECT_EQ(results[3].arrivalUs - results[1].arrivalUs, 3000);
  EXPECT_EQ(results[0].sequenceNumber, 1);
}

TEST(Interceptors, NackGeneratorAsksForGaps) {
  base::FakeClock clock;
  InterceptorRegistry reg;
  reg.Add(NewNackGeneratorFactory(100ms));
  auto chain = reg.Build(clock);
  ASSERT_TRUE(chain.ok());
  (*chain)->BindRemoteStream(videoInfo());
  std::vector<uint16_t> asked;
  (*chain)->BindRtcpWriter([&](std::span<const RtcpPacket> p) {
    for (const auto& x : p) {
      auto l = std::get<TransportLayerNack>(x).PacketList();
      asked.insert(asked.end(), l.begin(), l.end());
    }
    return base::Error();
  });
  for (uint16_t s : {65533, 65534, 1, 2, 5}) {
    RtpHeader h;
    h.ssrc = 7;
    h.sequenceNumber = s;
    (*chain)->OnRemoteRtp(h, 100, clock.Now());
  }
  clock.Advance(100ms);
  (*chain)->Tick(clock.Now());
  EXPECT_EQ(asked, (std::vector<uint16_t>{65535, 0, 3, 4}));
}

// The timers of a send-and-receive chain sleep while they have nothing to
// do, call the waker when work comes and ask for their next time.
TEST(Interceptors, TimersSleepUntilWorkComes) {
  base::FakeClock clock;
  InterceptorRegistry reg;
  reg.Add(NewNackGeneratorFactory(100ms));
  reg.Add(NewReceiverReportFactory(1s));
  reg.Add(NewSenderReportFactory(1s));
  reg.Add(NewTwccReceiverFactory(100ms));
  auto built = reg.Build(clock);
  ASSERT_TRUE(built.ok());
  auto chain = *built;
  int wakes = 0;
  chain->BindTickWaker([&] { wakes++; });
  std::vector<std::string> sent;
  chain->BindRtcpWriter([&](std::span<const RtcpPacket> p) {
    for (const auto& x : p) {
      if (std::holds_alternative<SenderReport>(x)) sent.push_back("sr");
      if (std::holds_alternative<ReceiverReport>(x)) sent.push_back("rr");
      if (std::holds_alternative<TransportLayerNack>(x)) sent.push_back("nack");
      if (std::holds_alternative<TransportLayerCc>(x)) sent.push_back("twcc");
    }
    return base::Error();
  });
  StreamInfo remote = videoInfo();
  remote.ssrc = 9;
  chain->BindRemoteStream(remote);
  auto w = chain->BindLocalStream(videoInfo(), [](const RtpHeader&, std::span<const uint8_t>) { return base::Error(); });

  EXPECT_EQ(chain->Tick(clock.Now()), kNoTick);
  clock.Advance(10s);
  EXPECT_EQ(chain->Tick(clock.Now()), kNoTick);
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(sent.empty());

  // The first packet sent wakes the ticker once; the report goes out and
  // the next is a second later.
  RtpHeader h;
  h.ssrc = 7;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(w(h, std::vector<uint8_t>(100)));
  EXPECT_EQ(wakes, 1);
  base::SteadyTime t = clock.Now();
  EXPECT_EQ(chain->Tick(t), t + 1s);
  EXPECT_EQ(sent, std::vector<std::string>{"sr"});
  EXPECT_EQ(chain->Tick(t), t + 1s);
  EXPECT_EQ(sent.size(), 1u);

  // Remote packets with a gap wake the timers that slept (and no more
  // once they are awake); then feedback, receiver report and a NACK now,
  // and the NACK timer 100 ms on.
  clock.Advance(200ms);
  t = clock.Now();
  int before = wakes;
  auto remotePacket = [&](uint16_t seq) {
    RtpHeader r;
    r.ssrc = 9;
    r.sequenceNumber = seq;
    ASSERT_FALSE(r.SetExtension(5, std::vector<uint8_t>{0, static_cast<uint8_t>(seq)}));
    chain->OnRemoteRtp(r, 100, t);
  };
  for (uint16_t seq : {1, 2, 5}) remotePacket(seq);
  EXPECT_GT(wakes, before);
  before = wakes;
  remotePacket(6);
  EXPECT_EQ(wakes, before);
  sent.clear();
  EXPECT_EQ(chain->Tick(t), t + 100ms);
  EXPECT_EQ(sent, (std::vector<std::string>{"nack", "rr", "twcc"}));
  // The NACK is asked three times, then only the reports' second is left.
  for (int i = 0; i < 3; i++) {
    clock.Advance(100ms);
    (void)chain->Tick(clock.Now());
  }
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "nack"), 3);
  EXPECT_EQ(chain->Tick(clock.Now()), t - 200ms + 1s);
}

class Capture : public TrackLocalWriter {
 public:
  base::Error WriteRTP(const RtpHeader& h, std::span<const uint8_t> p) override {
    headers.push_back(h);
    return fail;
  }
  std::vector<RtpHeader> headers;
  base::Error fail;
};

TEST(SampleTrack, OpusTimestampsSkipDroppedPacketsAndUnboundWritesAreDropped) {
  SampleTrack track({"audio/opus", 48000, 2, "minptime=10"}, "audio0", "tavilo");
  EXPECT_EQ(track.Kind(), MediaKind::kAudio);
  std::vector<uint8_t> pkt(100, 1);
  EXPECT_FALSE(track.WriteSample({pkt, 20ms, 0}));  // unbound: dropped, no error
  auto w = std::make_shared<Capture>();
  TrackLocalContext ctx{"b1", {{{"video/VP8", 90000}, 96}, {{"AUDIO/OPUS", 48000, 2}, 111}}, {}, 99, w};
  auto bound = track.Bind(ctx);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->payloadType, 111);
  ASSERT_FALSE(track.WriteSample({pkt, 20ms, 0}));
  ASSERT_FALSE(track.WriteSample({pkt, 20ms, 2}));
  ASSERT_FALSE(track.WriteSample({pkt, 20ms, 0}));
  ASSERT_EQ(w->headers.size(), 3u);
  EXPECT_EQ(w->headers[1].timestamp - w->headers[0].timestamp, 960u * 3);
  EXPECT_EQ(w->headers[2].timestamp - w->headers[1].timestamp, 960u);
  EXPECT_EQ(static_cast<uint16_t>(w->headers[2].sequenceNumber - w->headers[0].sequenceNumber), 2);
  EXPECT_EQ(w->headers[0].ssrc, 99u);
  EXPECT_EQ(w->headers[0].payloadType, 111);
  w->fail = base::Error::New("boom");
  EXPECT_TRUE(track.WriteSample({pkt, 20ms, 0}));
  ASSERT_FALSE(track.Unbind(ctx));
  EXPECT_FALSE(track.WriteSample({pkt, 20ms, 0}));
  EXPECT_EQ(w->headers.size(), 4u);

  SampleTrack video({"video/AV1", 90000}, "v", "tavilo");
  EXPECT_TRUE(base::Is(video.Bind(ctx).error(), ErrUnsupportedCodec));
}

TEST(Reports, SenderReportCountsWhatWasSent) {
  base::FakeClock clock;
  InterceptorRegistry reg;
  reg.Add(NewSenderReportFactory(1s));
  auto stats = std::make_shared<StatsRecorder>();
  reg.Add(NewStatsFactory(stats));
  auto chain = reg.Build(clock);
  ASSERT_TRUE(chain.ok());
  std::vector<RtcpPacket> out;
  (*chain)->BindRtcpWriter([&](std::span<const RtcpPacket> p) {
    out.insert(out.end(), p.begin(), p.end());
    return base::Error();
  });
  auto w = (*chain)->BindLocalStream(videoInfo(), [](const RtpHeader&, std::span<const uint8_t>) { return base::Error(); });
  RtpHeader h;
  h.ssrc = 7;
  h.timestamp = 1000;
  ASSERT_FALSE(w(h, std::vector<uint8_t>(500)));
  ASSERT_FALSE(w(h, std::vector<uint8_t>(300)));
  clock.Advance(1s);
  (*chain)->Tick(clock.Now());
  // One compound packet: the report, then the stream's CNAME (RFC 3550 6.1).
  auto wire = ParseRtcp(MarshalRtcp(out));
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  ASSERT_EQ(wire->size(), 2u);
  const auto& sr = std::get<SenderReport>((*wire)[0]);
  const auto* sdes = std::get_if<SourceDescription>(&(*wire)[1]);
  ASSERT_TRUE(sdes);
  ASSERT_EQ(sdes->chunks.size(), 1u);
  EXPECT_EQ(sdes->chunks[0].source, 7u);
  ASSERT_EQ(sdes->chunks[0].items.size(), 1u);
  EXPECT_EQ(sdes->chunks[0].items[0].type, 1);
  EXPECT_EQ(sdes->chunks[0].items[0].text, "tavilo");
  EXPECT_EQ(sr.packetCount, 2u);
  EXPECT_EQ(sr.octetCount, 800u);
  EXPECT_EQ(sr.rtpTime, 1000u + 90000);
  auto snap = stats->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].bytesSent, 800u);
}

}  // namespace
}  // namespace rtc
