/*
 * Checks the SDP parser and the offer writer from outside: texts go into ParseSdp, and the tests
 * look at the resulting fields or at a fragment of the error. One browser-like answer serves both
 * the field test and the bare line feed test, while tables of short texts drive the refusals, the
 * count limits and the data channel values. The offer is tested by parsing WriteOffer's output
 * back, so that test depends on both halves.
 */
#include "internal/rtc/sdp.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

// Shaped like a Chromium answer to an offer with video and data.
constexpr const char* kAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103 104\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:passwordpasswordpassword\r\n"
    "a=fingerprint:sha-256 AA:BB\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=rtcp-fb:* transport-cc\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:104 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(SdpTest, ParsesSessionAndMediaAttributes) {
  auto sdp = ParseSdp(kAnswer);
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  EXPECT_EQ(sdp->Attribute("group"), "BUNDLE 0 1");
  ASSERT_EQ(sdp->media.size(), 2u);
  const SdpMedia& v = sdp->media[0];
  EXPECT_EQ(v.media, "video");
  EXPECT_EQ(v.port, 9);
  EXPECT_EQ(v.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.formats, (std::vector<std::string>{"102", "103", "104"}));
  EXPECT_EQ(v.Attribute("setup"), "active");
  EXPECT_EQ(v.Attribute("rtcp-mux"), "");  // a flag is present with an empty value
  EXPECT_FALSE(v.Attribute("sendonly").has_value());
  EXPECT_EQ(v.rtpmaps.at(102).encoding, "H264");
  EXPECT_EQ(v.rtpmaps.at(102).clockRate, 90000u);
  EXPECT_EQ(v.rtpmaps.at(104).channels, 2);
  EXPECT_EQ(v.fmtps.at(103), "apt=102");
  // Feedback keeps line order: the entry for 102 comes before the "*" line in the text, which then
  // adds transport-cc to each format of the m= line.
  EXPECT_EQ(v.rtcpFeedback.at(102), (std::vector<std::string>{"nack pli", "transport-cc"}));
  // 104 has no rtcp-fb line of its own, and its rtpmap follows the "*" line, so the wildcard must
  // work from the m= formats and not from the rtpmaps read so far.
  EXPECT_EQ(v.rtcpFeedback.at(104), (std::vector<std::string>{"transport-cc"}));
  EXPECT_EQ(sdp->media[1].Attribute("max-message-size"), "262144");
  // Media-level attributes first, then session-level ones.
  EXPECT_EQ(sdp->MediaOrSessionAttribute(1, "ice-ufrag"), "abcd");
  // The value is everything after the first colon, untrimmed, so the space before WMS stays.
  EXPECT_EQ(sdp->MediaOrSessionAttribute(1, "msid-semantic"), " WMS");
}

TEST(SdpTest, AcceptsBareLineFeeds) {
  std::string lf = kAnswer;
  // Each pass erases one character at the match, the CR, and leaves the LF. That pair is then
  // gone, so the loop ends once no CRLF is left.
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  auto sdp = ParseSdp(lf);
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  EXPECT_EQ(sdp->media[0].fmtps.at(102), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
}

TEST(SdpTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty description"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "must start with v=0"},
      {"v=1\r\n", "must start with v=0"},
      {"v=0\r\nhello\r\n", "line 2"},
      {"v=0\r\nM=video 9 X 96\r\n", "line 2"},
      {"v=0\r\nm=video\r\n", "malformed m= line"},
      {"v=0\r\nm=video x UDP 96\r\n", "port"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96\r\n", "malformed a=rtpmap"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:x VP8/90000\r\n", "payload type"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:300 VP8/90000\r\n", "payload type"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8\r\n", "malformed a=rtpmap"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/0\r\n", "clock rate"},
      {"v=0\r\nm=audio 9 UDP 111\r\na=rtpmap:111 opus/48000/two\r\n", "channels"},
      {"v=0\r\nm=video 9 UDP 96\r\na=fmtp:96\r\n", "malformed a=fmtp"},
      {"v=0\r\na=:x\r\n", "attribute without a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sdp = ParseSdp(c.text);
    ASSERT_FALSE(sdp.ok());
    EXPECT_NE(sdp.error().Text().find(c.error), std::string::npos) << sdp.error().Text();
  }
  // 2 << 20 is 2 MiB, twice the largest accepted text.
  EXPECT_FALSE(ParseSdp(std::string(2 << 20, 'a')).ok());
}

// Repeated lines cost at most what a browser's answer could legitimately
// hold: "*" feedback over many formats, the same entry again and again, and
// one past each count.
TEST(SdpTest, BoundsRepeatedLines) {
  // Builds an m= line with the given number of formats. The modulo keeps payload types in 0-127,
  // so at 129 the last one is 0 again and only the count is out of bounds.
  auto section = [](size_t formats) {
    std::string m = "m=video 9 UDP/TLS/RTP/SAVPF";
    for (size_t i = 0; i < formats; i++) m += " " + std::to_string(i % 128);
    return m + "\r\n";
  };
  // The same "*" line 1000 times over 128 formats: one entry per format.
  std::string repeated = "v=0\r\n" + section(128);
  // With the 20 lines added next this makes 1020 attributes, just under the limit of 1024.
  // Unmerged, the "*" lines would give 1000 * 128 = 128000 feedback entries; merged they give 128,
  // and nack pli on 96 adds one.
  for (int i = 0; i < 1000; i++) repeated += "a=rtcp-fb:* nack\r\n";
  for (int i = 0; i < 20; i++) repeated += "a=rtcp-fb:96 nack pli\r\n";
  auto sdp = ParseSdp(repeated);
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  ASSERT_EQ(sdp->media[0].rtcpFeedback.size(), 128u);
  EXPECT_EQ(sdp->media[0].rtcpFeedback.at(5), std::vector<std::string>{"nack"});
  EXPECT_EQ(sdp->media[0].rtcpFeedback.at(96), (std::vector<std::string>{"nack", "nack pli"}));

  auto lines = [](const std::string& line, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += line;
    return out;
  };
  std::string distinctFeedback = "v=0\r\n" + section(128);
  // Nine different entries over 128 formats pass the limit; eight would be exactly 1024.
  for (int i = 0; i < 9; i++) distinctFeedback += "a=rtcp-fb:* fb" + std::to_string(i) + "\r\n";  // 1152 entries
  struct Case {
    std::string text;
    const char* error;  // empty: parses
  };
  // The limits are inclusive: rows sit at a limit and one past it, such as 64 and 65 media
  // sections.
  const Case cases[] = {
      {"v=0\r\n" + section(128), ""},
      {"v=0\r\n" + section(129), "more than 128 formats"},
      {"v=0\r\n" + lines("m=audio 9 UDP 111\r\n", 64), ""},
      {"v=0\r\n" + lines("m=audio 9 UDP 111\r\n", 65), "more than 64 media sections"},
      {"v=0\r\n" + section(1) + lines("a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n", 1024), ""},
      {"v=0\r\n" + section(1) + lines("a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n", 1025),
       "more than 1024 attributes in one media section"},
      {"v=0\r\n" + lines("a=x\r\n", 1025), "more than 1024 attributes in one session"},
      {distinctFeedback, "more than 1024 a=rtcp-fb entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = ParseSdp(c.text);
    if (!*c.error) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

TEST(SdpTest, ReadsTheDataChannelLimits) {
  struct Case {
    const char* lines;
    size_t maxMessage;
    uint16_t port;
  };
  // A value counts only if the whole text is a number in range: 1024x, -5 and +9 fall back to the
  // default, and so does the size too large for 64 bits, which must not turn into SIZE_MAX. Ports
  // 0 and 70000 lie outside 1-65535 and give 5000. None of these makes the description itself
  // fail.
  const Case cases[] = {
      {"", 65536, 5000},  // absent: RFC 8841's default
      {"a=max-message-size:262144\r\na=sctp-port:5001\r\n", 262144, 5001},
      {"a=max-message-size:0\r\n", SIZE_MAX, 5000},  // no limit of the peer's own
      {"a=max-message-size:1024x\r\na=sctp-port:70000\r\n", 65536, 5000},
      {"a=max-message-size:-5\r\na=sctp-port:0\r\n", 65536, 5000},
      {"a=max-message-size:99999999999999999999999\r\na=sctp-port:+9\r\n", 65536, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto sdp = ParseSdp(std::string("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n") + c.lines);
    ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
    EXPECT_EQ(RemoteMaxMessageSize(sdp->media[0]), c.maxMessage);
    EXPECT_EQ(RemoteSctpPort(sdp->media[0]), c.port);
  }
}

TEST(SdpTest, OfferCarriesTransportAndApplicationSection) {
  // In field order, 42 is the session id and 3 the version; both must show up in the o= line.
  OfferTransport t{"ufrg", "pwdpwdpwdpwdpwdpwdpwdpwd", "sha-256 01:02", 42, 3, 262144, 5000};
  std::vector<OfferMediaSection> media = {
      {"0", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\n"}};
  auto sdp = ParseSdp(WriteOffer(t, media, "1"));
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  EXPECT_EQ(sdp->Attribute("group"), "BUNDLE 0 1");
  EXPECT_EQ(sdp->origin, "- 42 3 IN IP4 127.0.0.1");
  ASSERT_EQ(sdp->media.size(), 2u);
  // SdpMedia::Attribute sees only its own section, so this requires the transport attributes in
  // both sections, not once at session level.
  for (const SdpMedia& m : sdp->media) {
    SCOPED_TRACE(m.media);
    EXPECT_EQ(m.Attribute("ice-ufrag"), "ufrg");
    EXPECT_EQ(m.Attribute("ice-pwd"), "pwdpwdpwdpwdpwdpwdpwdpwd");
    EXPECT_EQ(m.Attribute("fingerprint"), "sha-256 01:02");
    EXPECT_EQ(m.Attribute("setup"), "actpass");
  }
  EXPECT_EQ(sdp->media[0].Attribute("mid"), "0");
  // rtcp-mux is not in the section's lines above, so it has to come from WriteOffer; sendonly is,
  // and has to survive.
  EXPECT_TRUE(sdp->media[0].HasAttribute("rtcp-mux"));
  EXPECT_TRUE(sdp->media[0].HasAttribute("sendonly"));
  EXPECT_EQ(sdp->media[0].rtpmaps.at(96).encoding, "VP8");
  const SdpMedia& app = sdp->media[1];
  EXPECT_EQ(app.media, "application");
  EXPECT_EQ(app.proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(app.formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(app.Attribute("mid"), "1");
  EXPECT_EQ(app.Attribute("sctp-port"), "5000");
  EXPECT_EQ(app.Attribute("max-message-size"), "262144");
}

}  // namespace
}  // namespace rtc
