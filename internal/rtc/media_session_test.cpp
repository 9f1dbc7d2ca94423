// The media half over a real DTLS pair in memory: offer sections, binding
// from an answer, media through the chain and SRTP to the peer, RTCP back to
// ReadRTCP, and close.
#include "internal/rtc/media_session.h"

#include <gtest/gtest.h>

#include "internal/rtc/counting_clock_test_util.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/memory_link_test_util.h"
#include "internal/rtc/sample_track.h"
#include "internal/rtc/sdp.h"
#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testing::MemoryLink;
using testing::WaitFor;

// One audio and two video codecs, so an answer can keep one video codec and drop the other.
// EXPECT_FALSE on a base::Error means that the call succeeded.
std::shared_ptr<MediaEngine> engine() {
  auto e = std::make_shared<MediaEngine>();
  EXPECT_FALSE(e->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"}, 111}, MediaKind::kAudio));
  std::vector<RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  EXPECT_FALSE(e->RegisterCodec({{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", fb}, 102},
                                MediaKind::kVideo));
  EXPECT_FALSE(e->RegisterCodec({{"video/VP8", 90000, 0, "", fb}, 104}, MediaKind::kVideo));
  return e;
}

// A media session with the default interceptors and transport-wide numbers.
std::shared_ptr<MediaSession> newSession(base::Clock& clock) {
  auto eng = engine();
  auto reg = std::make_shared<InterceptorRegistry>();
  EXPECT_FALSE(ConfigureTwccSender(*eng, *reg));
  EXPECT_FALSE(RegisterDefaultInterceptors(*eng, *reg));
  auto made = MediaSession::Create(eng, reg, clock);
  EXPECT_TRUE(made.ok()) << made.error().Text();
  return made.ok() ? *made : nullptr;
}

TEST(MediaSession, OffersBindsSendsAndRoutesRtcp) {
  // Time stands still until the test advances it, so the session's timers move under the test's
  // control.
  base::FakeClock clock;
  auto session = newSession(clock);
  ASSERT_TRUE(session);
  auto video = std::make_shared<SampleTrack>(RtpCodecCapability{"video/VP8", 90000}, "screen0", "tavilo");
  auto audio = std::make_shared<SampleTrack>(RtpCodecCapability{"audio/opus", 48000, 2}, "audio0", "tavilo");
  auto vt = session->AddTrack(video);
  auto at = session->AddTrack(audio);
  ASSERT_TRUE(vt.ok() && at.ok());

  auto sections = session->OfferSections();
  ASSERT_EQ(sections.size(), 2u);
  // Video was added first and sections follow the order of AddTrack, so index 0 is the video
  // section.
  const std::string& v = sections[0].lines;
  // Both video codecs must be offered although the track itself is VP8, because the offer is built
  // from the engine and not from the track.
  for (const char* want : {"m=video 9 UDP/TLS/RTP/SAVPF 102 104\r\n", "a=sendonly\r\n", "a=rtpmap:104 VP8/90000\r\n",
                           "a=rtcp-fb:102 nack pli\r\n", "a=rtcp-fb:104 transport-cc\r\n",
                           "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n",
                           "a=msid:tavilo screen0\r\n", kTransportCcUri}) {
    EXPECT_NE(v.find(want), std::string::npos) << want << "\n" << v;
  }
  EXPECT_NE(sections[1].lines.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  EXPECT_NE(sections[1].lines.find("a=msid:tavilo audio0\r\n"), std::string::npos);

  // The answer keeps VP8 only, with its feedback and the transport-wide extension.
  std::string answer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 104\r\nc=IN IP4 0.0.0.0\r\na=mid:" + (*vt)->Mid() + "\r\na=recvonly\r\n"
      "a=extmap:1 " + std::string(kTransportCcUri) + "\r\na=rtpmap:104 VP8/90000\r\n"
      "a=rtcp-fb:104 nack\r\na=rtcp-fb:104 nack pli\r\na=rtcp-fb:104 transport-cc\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + (*at)->Mid() + "\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  auto sdp = ParseSdp(answer);
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  // Binds both tracks. It has to come before WriteSample, since a track gets its writer from here.
  ASSERT_FALSE(session->ApplyAnswer(*sdp));

  // DTLS in memory; the browser's side is the client here.
  MemoryLink link;
  // Each side is given the other's fingerprint, so both certificates must exist before either
  // transport is made.
  auto serverCert = *Certificate::Generate();
  auto clientCert = *Certificate::Generate();
  DtlsTransport ours(&link.a, {serverCert, DtlsRole::kServer, clientCert->Fingerprint()});
  DtlsTransport peer(&link.b, {clientCert, DtlsRole::kClient, serverCert->Fingerprint()});
  std::mutex mu;
  std::vector<Bytes> atPeer;
  // Packets arrive off the test's thread, hence mu. RTCP is left out so that the count of atPeer
  // means media packets.
  peer.SetMediaSink([&](ByteView p) {
    if (LooksLikeRtcp(p)) return;  // sender reports come too, as time passes
    std::lock_guard lock(mu);
    atPeer.emplace_back(p.begin(), p.end());
  });
  // Stands in for the peer connection, which would pass incoming packets on to the session.
  ours.SetMediaSink([&](ByteView p) { session->OnPacket(p); });
  ASSERT_FALSE(ours.Start());
  ASSERT_FALSE(peer.Start());
  ASSERT_TRUE(WaitFor([&] { return ours.state() == Transport::State::kConnected && peer.state() == Transport::State::kConnected; }));
  // Called by hand after both ends are connected, as keys can't be exported earlier. Without it
  // sendRtp would refuse the samples below.
  session->OnSecureTransport(ours);
  auto km = peer.ExportKeyingMaterial("EXTRACTOR-dtls_srtp", SrtpKeyingLength(peer.SrtpProfile()));
  ASSERT_TRUE(km.ok());
  // The last argument is true because the peer is the DTLS client; the session passes false for
  // its own server role, so each side's sending keys match the other's receiving keys.
  auto peerSrtp = SrtpSession::Create(peer.SrtpProfile(), *km, true);
  ASSERT_TRUE(peerSrtp.ok());

  std::vector<uint8_t> frame(3000, 7);
  ASSERT_FALSE(video->WriteSample({frame, 33ms, 0}));
  std::vector<uint8_t> opus(80, 3);
  ASSERT_FALSE(audio->WriteSample({opus, 20ms, 0}));
  // The pacer sends on its own thread in the session's (fake) time.
  ASSERT_TRUE(WaitFor([&] {
    // Each poll moves the fake clock by 5 ms, which lets the paced packets go. The clock is
    // advanced before mu is taken, because the sink needs mu when packets arrive.
    clock.Advance(5ms);
    std::lock_guard lock(mu);
    return atPeer.size() >= 4;
  }));
  std::set<uint8_t> pts;
  {
    std::lock_guard lock(mu);
    for (const auto& p : atPeer) {
      // Unprotecting with the peer's own session proves that the keys of both sides agree, not
      // just that bytes arrived.
      auto plain = (*peerSrtp)->UnprotectRtp(p);
      ASSERT_TRUE(plain.ok()) << plain.error().Text();
      auto rtp = ParseRtp(*plain);
      ASSERT_TRUE(rtp.ok());
      // Four packets could all belong to one track, so the payload types are collected and
      // compared with {104, 111} after the loop.
      pts.insert(rtp->header.payloadType);
      if (rtp->header.payloadType == 104) {
        EXPECT_EQ(rtp->header.ssrc, (*vt)->Ssrc());
        // The id 1 comes from the answer's extmap line; the sequence number itself is added by an
        // interceptor on the way down.
        EXPECT_TRUE(TransportSequence(rtp->header, 1).has_value());
      }
    }
  }
  EXPECT_EQ(pts, (std::set<uint8_t>{104, 111}));

  // A picture loss indication from the peer reaches the video sender only.
  RtcpPacket pli = PictureLossIndication{1, (*vt)->Ssrc()};
  // Sealed by the peer, so it takes the full way back: the link, DTLS, OnPacket, and then Deliver
  // on the video sender.
  auto sealed = (*peerSrtp)->ProtectRtcp(MarshalRtcp(pli));
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(peer.SendMedia(*sealed));
  // ReadRTCP blocks until the batch is there, so no polling is needed.
  auto batch = (*vt)->Sender()->ReadRTCP();
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_STREQ(RtcpKindName((*batch)[0]), "PictureLossIndication");

  StatsReport report;
  session->FillStats(report);
  // One entry for each SSRC that has sent, so two tracks give two entries.
  ASSERT_EQ(report.outboundRtp.size(), 2u);
  for (const auto& o : report.outboundRtp) EXPECT_GT(o.bytesSent, 0u);

  // Close: readers end, writes are dropped quietly by the unbound tracks.
  std::jthread reader([s = (*at)->Sender()] { EXPECT_FALSE(s->ReadRTCP().ok()); });
  // It doesn't matter whether the reader is already waiting: a blocked ReadRTCP is woken, and one
  // that starts later finds the sender closed.
  session->OnClose();
  reader.join();
  EXPECT_FALSE((*vt)->Sender()->ReadRTCP().ok());
  EXPECT_FALSE(audio->WriteSample({opus, 20ms, 0}));
  // Stopped while session, mu and atPeer, which the sinks capture by reference, still exist.
  peer.Stop();
  ours.Stop();
}

// With nothing sent or received, the interceptors' ticker stays asleep.
TEST(MediaSession, TickerSleepsWithoutTimerWork) {
  testing::CountingClock clock;
  auto session = newSession(clock);
  ASSERT_TRUE(session);
  // Waits until the ticker thread has reached its first sleep, so the steps below start from a
  // known state.
  ASSERT_TRUE(WaitFor([&] { return clock.Waits() > 0; }));
  for (int i = 0; i < 100; i++) ASSERT_TRUE(clock.Step(10ms));
  // The steps add up to one second of fake time. A ticker polling every 10 ms would wait about 100
  // times, so a limit of 2 shows that it sleeps through.
  EXPECT_LE(clock.Waits(), 2);
  session->OnClose();
}

}  // namespace
}  // namespace rtc
