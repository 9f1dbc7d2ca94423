// Session descriptions (RFC 8866) as this stack reads them: the browser's
// answer is parsed into session and per-media attributes, formats in order,
// and rtpmap/fmtp/rtcp-fb by payload type. Anything it cannot read is refused
// with an error naming the line.
//
//   ASSIGN_OR_RETURN(rtc::Sdp answer, rtc::ParseSdp(text));
//   for (const rtc::SdpMedia& m : answer.media)
//     if (m.media == "video") for (const auto& pt : m.formats) ...
//   answer.media[0].Attribute("mid");  // optional value of "a=mid:..."
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rtc {

// "a=key:value" or the flag "a=key" (value empty, hasValue false).
struct SdpAttribute {
  std::string key;
  std::string value;
  bool hasValue = false;
};

struct SdpRtpMap {
  std::string encoding;  // as the SDP spells it, e.g. "VP8"
  uint32_t clockRate = 0;
  uint16_t channels = 0;  // 0 when not given
};

struct SdpMedia {
  std::string media;  // "audio", "video", "application"
  uint16_t port = 0;
  std::string proto;                 // "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;  // in the order of the m= line
  std::vector<SdpAttribute> attributes;
  // By payload type; only for formats that are integers.
  std::map<int, SdpRtpMap> rtpmaps;
  std::map<int, std::string> fmtps;
  std::map<int, std::vector<std::string>> rtcpFeedback;  // "nack pli", "transport-cc"

  // The value of the first attribute with that key (an empty text for a flag).
  std::optional<std::string> Attribute(std::string_view key) const;
  std::vector<std::string> Attributes(std::string_view key) const;
  bool HasAttribute(std::string_view key) const { return Attribute(key).has_value(); }
};

struct Sdp {
  std::string origin;       // o= line
  std::string sessionName;  // s= line
  std::vector<SdpAttribute> attributes;  // session level
  std::vector<SdpMedia> media;

  std::optional<std::string> Attribute(std::string_view key) const;
  // A media attribute, else the session-level one (ice-ufrag, fingerprint...).
  std::optional<std::string> MediaOrSessionAttribute(size_t index, std::string_view key) const;
};

// Parses a whole description. Refuses a missing or wrong v= line, lines that
// are not "<letter>=<text>", a malformed m=, rtpmap, fmtp or rtcp-fb line,
// texts above 1 MiB, and more than 64 media sections, 128 formats on an m=
// line, 1024 attributes in a section (or at session level) or 1024 rtcp-fb
// entries in a section; other line types are skipped. A repeated rtcp-fb
// entry of a payload type is kept once.
base::Result<Sdp> ParseSdp(std::string_view text);

// The data channel section's a=max-message-size (RFC 8841 section 6): the
// largest message the peer takes; 65536 when absent or not a number, and
// SIZE_MAX for 0, which sets no limit of the peer's own.
size_t RemoteMaxMessageSize(const SdpMedia& application);
// The data channel section's a=sctp-port; 5000 when absent or not a port.
uint16_t RemoteSctpPort(const SdpMedia& application);

// What our offer says about the transport; see WriteOffer.
struct OfferTransport {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // "sha-256 AB:..."
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 1;
  size_t maxMessageSize = 0;
  uint16_t sctpPort = 5000;
};

struct OfferMediaSection {
  std::string mid;
  std::string lines;  // from "m=", CRLF-terminated lines, without transport attributes
};

// The offer: BUNDLE over every section, the media sections in order with our
// transport attributes added after their m= line, then the application
// section (mid `applicationMid`) for data channels.
std::string WriteOffer(const OfferTransport& transport, const std::vector<OfferMediaSection>& media,
                       const std::string& applicationMid);

}  // namespace rtc
