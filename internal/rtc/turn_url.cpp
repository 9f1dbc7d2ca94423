/*
 * Parses a TURN URL by cutting it from the outside in: scheme, query, then host and port. Defaults
 * depend on the scheme, and every rejected form returns an error that quotes the URL.
 */
#include "internal/rtc/turn_url.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"

namespace rtc {

base::Result<TurnUrl> ParseTurnUrl(std::string_view url) {
  TurnUrl u;
  // The lower-cased copy only serves to match the scheme. The host is cut from the original text
  // and keeps its case.
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest;
  if (lower.rfind("turns:", 0) == 0) {
    u.secure = true;
    rest = std::string_view(url).substr(6);
  } else if (lower.rfind("turn:", 0) == 0) {
    rest = std::string_view(url).substr(5);
  } else {
    return base::Errorf("ice server %q: not a turn: or turns: URL", url);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Errorf("ice server %q: unclosed IPv6 address", url);
    u.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Errorf("ice server %q: text after the address", url);
      portText = after.substr(1);
    }
  } else {
    // Without a colon, rfind gives npos and substr takes the whole text as host.
    size_t colon = rest.rfind(':');
    u.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (u.host.empty()) return base::Errorf("ice server %q: no host", url);
  u.port = u.secure ? 5349 : 3478;
  // An empty port, as in "turn:host:", keeps the default.
  if (!portText.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    // The whole text must be a number from 1 to 65535, so "80x" fails on the leftover "x". Parsing
    // into a wider type lets 65536 be refused instead of wrapping to 0.
    if (ec != std::errc() || end != portText.data() + portText.size() || p == 0 || p > 65535)
      return base::Errorf("ice server %q: bad port %q", url, portText);
    u.port = static_cast<uint16_t>(p);
  }
  std::string q(query);
  std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
  // A bare "?" counts as no query.
  if (q.empty()) u.tcp = u.secure;
  else if (q == "transport=udp") u.tcp = false;
  else if (q == "transport=tcp") u.tcp = true;
  else return base::Errorf("ice server %q: unknown query %q", url, query);
  if (u.secure && !u.tcp) return base::Errorf("ice server %q: TURN over DTLS is not supported", url);
  return u;
}

}  // namespace rtc
