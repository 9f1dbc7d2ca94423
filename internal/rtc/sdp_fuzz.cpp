// Answers from the peer: the parser never crashes or hangs, and what it gives
// holds together (payload types 0-127, positive clock rates).
#include <string>

#include "internal/base/fuzz_driver.h"
#include "internal/rtc/sdp.h"

// Two well-formed descriptions for the fuzzer to mutate, so that its inputs can reach the rtpmap,
// fmtp and rtcp-fb parsing instead of stopping at the v= check.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using namespace rtc;
  // Three sections cover different shapes: numeric formats with rtx and codec parameters, a "*"
  // feedback line, and the application section, whose format webrtc-datachannel is no integer and
  // so has no payload type to key the maps by.
  const std::string answer =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1 2\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 98\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:passwordpasswordpassword\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
      "a=setup:active\r\n"
      "a=mid:0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtcp-fb:96 goog-remb\r\n"
      "a=rtcp-fb:96 transport-cc\r\n"
      "a=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "a=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:98 VP9/90000\r\n"
      "a=fmtp:98 profile-id=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtcp-fb:* transport-cc\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:2\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  // The same kind of text with bare LF endings and no attributes, so mutations start from the
  // other accepted line ending too.
  std::string bare = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
  return {std::vector<uint8_t>(answer.begin(), answer.end()), std::vector<uint8_t>(bare.begin(), bare.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  auto sdp = ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size));
  // A refusal is a correct outcome here; only a description that was accepted has promises to
  // check.
  if (!sdp.ok()) return 0;
  for (size_t i = 0; i < sdp->media.size(); i++) {
    const SdpMedia& m = sdp->media[i];
    (void)sdp->MediaOrSessionAttribute(i, "fingerprint");
    for (const auto& [pt, map] : m.rtpmaps) {
      // The payload type is a 7-bit field in the RTP header, so a larger key could match no
      // packet.
      if (pt < 0 || pt > 127) FuzzFail("rtpmap payload type out of range");
      if (map.clockRate == 0) FuzzFail("rtpmap with a zero clock rate");
    }
    // fmtps is a separate map, so the range check on the rtpmaps says nothing about its keys.
    for (const auto& [pt, fmtp] : m.fmtps)
      if (pt < 0 || pt > 127) FuzzFail("fmtp payload type out of range");
  }
  return 0;
}
