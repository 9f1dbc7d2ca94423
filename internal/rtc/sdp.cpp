/*
 * Reads a session description into an Sdp and writes the text of an offer. ParseSdp walks the text
 * once, line by line: o=, s= and a= lines describe the session until the first m= line, and from
 * then on a= lines belong to the latest media section. There rtpmap, fmtp and rtcp-fb are also
 * decoded into maps keyed by payload type, while the raw attribute is kept beside them for lookup
 * by name. The first malformed line or exceeded limit ends the parse with an error, so no partial
 * result comes back. WriteOffer shares no state with the parser and builds its text from what the
 * caller passes.
 */
#include "internal/rtc/sdp.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"

namespace rtc {
namespace {

constexpr size_t kMaxSdpSize = 1 << 20;
// What one description may repeat. A browser's answer stays far below each;
// without them a short text could make millions of entries.
constexpr size_t kMaxMediaSections = 64;
constexpr size_t kMaxFormats = 128;            // per m= line
constexpr size_t kMaxAttributes = 1024;        // per media section, and at session level
constexpr size_t kMaxFeedback = 1024;          // rtcp-fb entries per media section

std::optional<std::string> findAttr(const std::vector<SdpAttribute>& attrs, std::string_view key) {
  // The first match wins when a key repeats. An attribute without a value, such as a=rtcp-mux,
  // yields an empty string rather than nullopt, so presence can be tested this way.
  for (const auto& a : attrs)
    if (a.key == key) return a.value;
  return std::nullopt;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must fill the whole string: "96x", " 96" and a value too large for T all fail.
  // After "96x" `out` already holds 96, so callers must not read it on false.
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    // Trailing spaces leave j equal to i and add no empty piece: "a  b " gives "a" and "b". The
    // pieces are views into `s` and must not outlive it.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "<pt> <rest>" as used by rtpmap, fmtp and rtcp-fb.
bool splitPayloadType(std::string_view value, std::string_view& pt, std::string_view& rest) {
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  pt = value.substr(0, sp);
  rest = value.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return !rest.empty();
}

// Adds one rtcp-fb entry unless the payload type already has it.
base::Error addFeedback(SdpMedia& m, size_t& count, int type, std::string_view fb, int line) {
  auto& list = m.rtcpFeedback[type];
  if (std::find(list.begin(), list.end(), fb) != list.end()) return {};
  // The count spans the section's payload types together, because one "*" line can add an entry
  // for each. With 128 distinct formats, eight different "*" lines reach 1024 and the ninth fails.
  // Duplicates return earlier and cost nothing.
  if (count >= kMaxFeedback)
    return base::Errorf("sdp line %d: more than %d a=rtcp-fb entries in one media section", line, kMaxFeedback);
  list.emplace_back(fb);
  count++;
  return {};
}

// `feedbackCount` counts the section's rtcp-fb entries so far.
base::Error parseMediaAttribute(SdpMedia& m, size_t& feedbackCount, const SdpAttribute& a, int line) {
  std::string_view pt, rest;
  if (a.key != "rtpmap" && a.key != "fmtp" && a.key != "rtcp-fb") return {};
  if (!splitPayloadType(a.value, pt, rest)) return base::Errorf("sdp line %d: malformed a=%s", line, a.key);
  int type = 0;
  if (a.key == "rtcp-fb" && pt == "*") {
    // "*" stands for the payload types already listed on the m= line, so the formats must be
    // filled in before any attribute is parsed. Formats that aren't numbers from 0 to 127 are
    // skipped, not refused.
    for (const auto& f : m.formats)
      if (parseNumber(f, type) && type >= 0 && type <= 127) RETURN_IF_ERROR(addFeedback(m, feedbackCount, type, rest, line));
    return {};
  }
  if (!parseNumber(pt, type) || type < 0 || type > 127)
    return base::Errorf("sdp line %d: a=%s payload type %q is not a number from 0 to 127", line, a.key, pt);
  if (a.key == "fmtp") {
    // A later fmtp for the same payload type replaces the earlier one; rtpmap below does the same.
    m.fmtps[type] = std::string(rest);
  } else if (a.key == "rtcp-fb") {
    RETURN_IF_ERROR(addFeedback(m, feedbackCount, type, rest, line));
  } else {
    // "<encoding>/<clock rate>[/<channels>]"
    SdpRtpMap map;
    size_t s1 = rest.find('/');
    if (s1 == std::string_view::npos || s1 == 0) return base::Errorf("sdp line %d: malformed a=rtpmap", line);
    map.encoding = std::string(rest.substr(0, s1));
    std::string_view tail = rest.substr(s1 + 1);
    size_t s2 = tail.find('/');
    // For "opus/48000/2" the tail is "48000/2", s2 is 5 and the clock is "48000". Without a second
    // slash s2 is npos, so the clock takes the whole tail and channels keeps its default.
    std::string_view clock = tail.substr(0, s2);
    if (!parseNumber(clock, map.clockRate) || map.clockRate == 0)
      return base::Errorf("sdp line %d: a=rtpmap clock rate %q is not a positive number", line, clock);
    if (s2 != std::string_view::npos && !parseNumber(tail.substr(s2 + 1), map.channels))
      return base::Errorf("sdp line %d: a=rtpmap channels %q is not a number", line, tail.substr(s2 + 1));
    m.rtpmaps[type] = std::move(map);
  }
  return {};
}

}  // namespace

std::optional<std::string> SdpMedia::Attribute(std::string_view key) const { return findAttr(attributes, key); }

std::vector<std::string> SdpMedia::Attributes(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& a : attributes)
    if (a.key == key) out.push_back(a.value);
  return out;
}

std::optional<std::string> Sdp::Attribute(std::string_view key) const { return findAttr(attributes, key); }

std::optional<std::string> Sdp::MediaOrSessionAttribute(size_t index, std::string_view key) const {
  // An index past the last section falls through to the session level. A section attribute that is
  // present but empty still hides the session's.
  if (index < media.size())
    if (auto v = media[index].Attribute(key)) return v;
  return Attribute(key);
}

base::Result<Sdp> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpSize) return base::Errorf("sdp: %d bytes is more than the %d allowed", text.size(), kMaxSdpSize);
  Sdp sdp;
  SdpMedia* current = nullptr;
  size_t feedbackCount = 0;  // of the current media section
  int line = 0;
  bool sawVersion = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end of the text and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Blank lines count too, so the number in an error matches the text as received.
    line++;
    if (l.empty()) continue;
    if (l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z')
      return base::Errorf("sdp line %d: %q is not of the form <letter>=<value>", line, l.substr(0, 40));
    char type = l[0];
    std::string_view value = l.substr(2);
    if (!sawVersion) {
      if (type != 'v' || value != "0") return base::Errorf("sdp line %d: the description must start with v=0", line);
      sawVersion = true;
      continue;
    }
    switch (type) {
      case 'o':
        if (!current) sdp.origin = std::string(value);
        break;
      case 's':
        if (!current) sdp.sessionName = std::string(value);
        break;
      case 'm': {
        auto parts = splitSpaces(value);
        if (parts.size() < 3) return base::Errorf("sdp line %d: malformed m= line", line);
        if (sdp.media.size() >= kMaxMediaSections)
          return base::Errorf("sdp line %d: more than %d media sections", line, kMaxMediaSections);
        // The check for three parts above keeps this subtraction from wrapping. An m= line with no
        // formats passes.
        if (parts.size() - 3 > kMaxFormats)
          return base::Errorf("sdp line %d: m= line lists more than %d formats", line, kMaxFormats);
        SdpMedia m;
        m.media = std::string(parts[0]);
        // A port may carry a count, as in "9/2"; the part after the slash is ignored.
        std::string_view port = parts[1].substr(0, parts[1].find('/'));
        if (!parseNumber(port, m.port)) return base::Errorf("sdp line %d: m= port %q is not a number", line, parts[1]);
        m.proto = std::string(parts[2]);
        for (size_t i = 3; i < parts.size(); i++) m.formats.emplace_back(parts[i]);
        sdp.media.push_back(std::move(m));
        // Taken anew after each push_back, since growth of the vector moves the sections and
        // leaves older pointers dangling.
        current = &sdp.media.back();
        feedbackCount = 0;
        break;
      }
      case 'a': {
        SdpAttribute a;
        size_t colon = value.find(':');
        // Splits at the first colon, so "fingerprint:sha-256 AB:CD" keeps the colons in its value.
        a.key = std::string(value.substr(0, colon));
        if (colon != std::string_view::npos) {
          a.value = std::string(value.substr(colon + 1));
          a.hasValue = true;
        }
        if (a.key.empty()) return base::Errorf("sdp line %d: attribute without a name", line);
        if ((current ? current->attributes : sdp.attributes).size() >= kMaxAttributes)
          return base::Errorf("sdp line %d: more than %d attributes in one %s", line, kMaxAttributes,
                              current ? "media section" : "session");
        if (current) {
          // Decoding comes before the move below, which empties `a`.
          RETURN_IF_ERROR(parseMediaAttribute(*current, feedbackCount, a, line));
          current->attributes.push_back(std::move(a));
        } else {
          sdp.attributes.push_back(std::move(a));
        }
        break;
      }
      default:
        break;  // c=, t=, b= and the rest say nothing this stack uses
    }
  }
  // Reached without a version when the text is empty or holds nothing but blank lines.
  if (!sawVersion) return base::Error::New("sdp: empty description");
  return sdp;
}

size_t RemoteMaxMessageSize(const SdpMedia& application) {
  uint64_t v = 0;
  auto text = application.Attribute("max-message-size");
  // A missing or unreadable value, including one too large for 64 bits, falls back to the default
  // of 65536. An explicit 0 means no limit and becomes SIZE_MAX.
  if (!text || !parseNumber(std::string_view(*text), v)) return 65536;
  if (v == 0) return SIZE_MAX;
  return v > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(v);
}

uint16_t RemoteSctpPort(const SdpMedia& application) {
  uint16_t v = 0;
  auto text = application.Attribute("sctp-port");
  // Parsing into 16 bits makes a value such as 70000 fail, so it gets the default port just as 0
  // does.
  if (!text || !parseNumber(std::string_view(*text), v) || v == 0) return 5000;
  return v;
}

std::string WriteOffer(const OfferTransport& t, const std::vector<OfferMediaSection>& media,
                       const std::string& applicationMid) {
  std::string bundle;
  for (const auto& m : media) bundle += " " + m.mid;
  bundle += " " + applicationMid;
  // Repeated in each section, so the bundled sections all describe the same ICE and DTLS
  // transport. "actpass" leaves the choice of DTLS role to the answerer.
  std::string transportLines = "c=IN IP4 0.0.0.0\r\n";
  transportLines += "a=ice-ufrag:" + t.iceUfrag + "\r\n";
  transportLines += "a=ice-pwd:" + t.icePwd + "\r\n";
  transportLines += "a=ice-options:trickle\r\n";
  transportLines += "a=fingerprint:" + t.fingerprint + "\r\n";
  transportLines += "a=setup:actpass\r\n";

  std::string out = "v=0\r\n";
  out += base::Sprintf("o=- %d %d IN IP4 127.0.0.1\r\n", t.sessionId, t.sessionVersion);
  out += "s=-\r\nt=0 0\r\n";
  out += "a=group:BUNDLE" + bundle + "\r\n";
  out += "a=msid-semantic:WMS *\r\n";
  for (const auto& m : media) {
    // The caller's lines must begin with the m= line: the transport lines and the mid go directly
    // after it, ahead of the section's other lines. A text with no line break is taken as the m=
    // line alone and gets its ending below.
    size_t firstEnd = m.lines.find("\r\n");
    std::string first = m.lines.substr(0, firstEnd == std::string::npos ? m.lines.size() : firstEnd + 2);
    std::string rest = firstEnd == std::string::npos ? "" : m.lines.substr(firstEnd + 2);
    if (first.size() < 2 || first.compare(first.size() - 2, 2, "\r\n") != 0) first += "\r\n";
    out += first + transportLines + "a=mid:" + m.mid + "\r\n" + rest;
    if (!rest.empty() && rest.compare(rest.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    if (m.lines.find("a=rtcp-mux") == std::string::npos) out += "a=rtcp-mux\r\n";
  }
  out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  out += transportLines;
  out += "a=mid:" + applicationMid + "\r\n";
  out += base::Sprintf("a=sctp-port:%d\r\n", t.sctpPort);
  out += base::Sprintf("a=max-message-size:%d\r\n", t.maxMessageSize);
  return out;
}

}  // namespace rtc
