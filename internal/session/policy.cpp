/*
 * Turns untyped JSON and codec parameters into bounded sizes, rates and server lists. Wrongly
 * typed or out-of-range surface members fall back to defaults or to zero, so the size calculations
 * need no error path. ResolveFormat reads a level from the profile id, fits the picture to it, and
 * then takes the frame rate and bitrate from what that picture leaves. TURN URLs are matched as
 * whole strings against a fixed list, whose priorities also set the order. The only state is set
 * once: the URL list on first use, the debug flag and start time at start-up.
 */
#include "internal/session/policy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "internal/base/log.h"

namespace session {
namespace {

// The host of the TURN service this build may use, a build setting
// (TAVILO_APPROVED_TURN_HOST): the local build's is "localhost".
#ifndef TAVILO_APPROVED_TURN_HOST
#define TAVILO_APPROVED_TURN_HOST "turn.tavilo.net"
#endif
constexpr std::string_view kApprovedTurnHost = TAVILO_APPROVED_TURN_HOST;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char other than EOF, which a
  // non-ASCII byte can be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A JSON number as a double; any other type counts as missing.
std::optional<double> number(const base::Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Infinity and NaN are refused here, so the callers' comparisons and integer casts work on
  // finite values.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The pointer refers into obj, so it holds only while obj lives and is not changed.
const base::Json* member(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const base::Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

int64_t evenAtLeast2(double v) {
  int64_t n = int64_t(v);  // truncation toward zero
  // Clearing the lowest bit rounds down to even: 1279.9 truncates to 1279 and becomes 1278. Zero
  // and negative input end at 2.
  n &= ~int64_t(1);
  return std::max<int64_t>(n, 2);
}

// Table A-1: level_idc, MaxFS, MaxMBPS.
constexpr H264Level kLevels[] = {
    {10, 99, 1485},      {11, 396, 3000},     {12, 396, 6000},      {13, 396, 11880},
    {20, 396, 11880},    {21, 792, 19800},    {22, 1620, 20250},    {30, 1620, 40500},
    {31, 3600, 108000},  {32, 5120, 216000},  {40, 8192, 245760},   {41, 8192, 245760},
    {42, 8704, 522240},  {50, 22080, 589824}, {51, 36864, 983040},  {52, 36864, 2073600},
};
constexpr H264Level kLevel1b = {9, 99, 1485};

// Macroblocks are 16 pixels square and a partial one counts whole: 1920x1080 gives 120 x 68 =
// 8160.
int64_t macroblocks(int64_t w, int64_t h) { return ((w + 15) / 16) * ((h + 15) / 16); }

}  // namespace

std::string Codec::ProfileLevelID() const {
  auto it = Parameters.find("profile-level-id");
  return it == Parameters.end() ? "" : it->second;
}

bool Codec::FullChroma() const {
  // The name is tested first, so a profile-level-id on another codec has no effect. Letter case is
  // ignored in both.
  return equalFold(Name, "H264") && lower(ProfileLevelID()).starts_with("f4");
}

int64_t Dimension(const base::Json* value, int64_t def, int64_t maximum) {
  const auto v = number(value);
  // Too small a value yields the default, not the minimum, while too large a value is capped.
  if (!v || *v < 2) return def;
  // The cap is applied while the value is still a double, because casting a huge one such as 1e300
  // to int64_t is undefined.
  return int64_t(std::min(double(maximum), *v));
}

int64_t optionalDimension(const base::Json* value, int64_t maximum) {
  const auto v = number(value);
  if (!v || *v < 1) return 0;
  // The inner cap of 1e18 fits in int64_t, so the cast is defined whatever the maximum. Values
  // from 1 up give at least 1, which leaves 0 free to mean not reported.
  return std::min<int64_t>(int64_t(std::round(std::min(*v, 1e18))), maximum);
}

base::Json SurfaceValue(const base::Json& value) {
  // No surface text that means anything is longer than this.
  constexpr size_t kTextLimit = 64;
  return base::IsShortScalar(value, kTextLimit) ? value : base::Json();
}

base::Json SurfaceFields(const base::Json& surface) {
  // Must list each member ParseSurface reads; one missing here is dropped from the kept copy, and
  // ParseSurface then gives its default.
  static const std::string_view kRead[] = {"fitMode", "displayMode", "dpr", "width", "height", "cssWidth",
                                           "cssHeight"};
  base::Json out = base::Json::object();
  if (!surface.is_object()) return out;
  for (const auto& [key, v] : surface.items()) {
    if (std::find(std::begin(kRead), std::end(kRead), key) != std::end(kRead)) out[key] = SurfaceValue(v);
  }
  return out;
}

ViewerSurface ParseSurface(const base::Json& value) {
  ViewerSurface s;
  const auto fit = text(member(value, "fitMode"));
  // An absent or non-string member is an empty optional, which equals neither literal, so the
  // dereference happens only when there is a text.
  if (fit == "Fill" || fit == "100%") s.Fit = *fit;
  if (text(member(value, "displayMode")) == "matched") s.Display = "matched";
  const auto dpr = number(member(value, "dpr"));
  if (dpr && *dpr > 0 && *dpr <= 8) s.DevicePixelRatio = *dpr;
  s.Width = Dimension(member(value, "width"), 2560, 3840);
  s.Height = Dimension(member(value, "height"), 1600, 2400);
  s.CSSWidth = optionalDimension(member(value, "cssWidth"), 16384);
  s.CSSHeight = optionalDimension(member(value, "cssHeight"), 16384);
  return s;
}

ViewerSurface::MatchedSize ViewerSurface::Matched() const {
  if (Display != "matched" || CSSWidth == 0 || CSSHeight == 0) return {};
  // A ratio above 1 does not enlarge the display, but one below 1 shrinks it: 1440x900 CSS pixels
  // at 0.5 give 720x450.
  const double r = std::min(1.0, DevicePixelRatio);
  auto side = [&](int64_t css, int64_t lo, int64_t hi) {
    int64_t v = int64_t(std::round(double(css) * r));
    v = std::min(std::max(v, lo), hi);
    // Rounding to even comes after the clamp. Since the bounds are even themselves, it cannot push
    // a side below its minimum.
    return v & ~int64_t(1);
  };
  return {side(CSSWidth, 640, 3840), side(CSSHeight, 400, 2400), true};
}

StreamDimensions ViewerSurface::CaptureDimensions(int64_t sourceWidth, int64_t sourceHeight,
                                                  int64_t maxWidth, int64_t maxHeight,
                                                  double scale) const {
  if (sourceWidth < 1 || sourceHeight < 1) return {2, 2};
  const double sw = double(sourceWidth), sh = double(sourceHeight);
  // The 1.0 rules out enlarging in any fit mode, and the other two keep both sides within the
  // maximum at one common factor.
  const double limit = std::min({1.0, double(maxWidth) / sw, double(maxHeight) / sh});
  double fit;
  if (Fit == "100%") {
    fit = 1;
  } else if (Fit == "Fill") {
    fit = std::max(double(Width) / sw, double(Height) / sh);
  } else {
    fit = std::min(double(Width) / sw, double(Height) / sh);
  }
  // For a 3840x2160 source and a 2560x1600 surface, the default fit takes min(0.667, 0.741), so
  // the picture is 2560x1440. Fill would start from 0.741 and exceed the surface's width.
  const double s = std::min(limit, fit) * std::clamp(scale, 0.0, 1.0);
  return {evenAtLeast2(sw * s), evenAtLeast2(sh * s)};
}

std::optional<H264Level> ParseH264Level(std::string_view id) {
  if (id.empty()) id = "42e01f";
  if (id.size() != 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : id) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  // The six digits are three bytes: profile, constraint flags, level. "42e01f" gives profile 66,
  // flags 0xE0 and level 31.
  const uint32_t level = v & 0xFF, flags = (v >> 8) & 0xFF, profile = v >> 16;
  // Level 1b shares the value 11 with level 1.1 in these profiles, and the 0x10 flag tells them
  // apart. This must come before the table search, which would find the row for 11: "42100b" is
  // 1b, "42000b" is 1.1.
  if (level == 11 && (profile == 66 || profile == 77 || profile == 88) && (flags & 0x10)) {
    return kLevel1b;
  }
  for (const H264Level& row : kLevels) {
    if (row.Level == int64_t(level)) return row;
  }
  return std::nullopt;
}

// Level 31 gives 14,000,000, or 17,500,000 for an id beginning with "64". Levels 51 and 52 share
// the default case.
int64_t H264Level::MaximumBitrate(std::string_view profileLevelID) const {
  int64_t kbps;
  switch (Level) {
    case 9: kbps = 128; break;
    case 10: kbps = 64; break;
    case 11: kbps = 192; break;
    case 12: kbps = 384; break;
    case 13: kbps = 768; break;
    case 20: kbps = 2000; break;
    case 21: case 22: kbps = 4000; break;
    case 30: kbps = 10000; break;
    case 31: kbps = 14000; break;
    case 32: case 40: kbps = 20000; break;
    case 41: case 42: kbps = 50000; break;
    case 50: kbps = 135000; break;
    default: kbps = 240000;
  }
  return kbps * (lower(profileLevelID).starts_with("64") ? 1250 : 1000);
}

bool H264Level::allows(int64_t w, int64_t h) const {
  const int64_t mbW = (w + 15) / 16, mbH = (h + 15) / 16, frame = mbW * mbH;
  // A side may be at most sqrt(8 * MaxFS) macroblocks, which rules out very long, thin pictures
  // even when their area fits. For MaxFS 3600 that is 169.
  const int64_t side = int64_t(std::sqrt(double(8 * MaxFS)));
  // frame > 0 must stand before the division, since a zero side makes frame 0. The last term
  // demands at least one frame a second.
  return frame <= MaxFS && mbW <= side && mbH <= side && frame > 0 && MaxMBPS / frame >= 1;
}

StreamDimensions H264Level::Fit(int64_t width, int64_t height) const {
  // A size that already fits is returned as given, even if odd; only a scaled one is made even.
  if (width >= 1 && height >= 1 && allows(width, height)) return {width, height};
  double lo = 0, hi = 1;
  // Bisects the scale factor, with lo moving only to factors that passed. If none passes, lo stays
  // 0 and the result is 2x2. At level 31, 1920x1080 becomes 1280x720, exactly 3600 macroblocks.
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    if (allows(evenAtLeast2(double(width) * mid), evenAtLeast2(double(height) * mid))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return {evenAtLeast2(double(width) * lo), evenAtLeast2(double(height) * lo)};
}

Format ResolveFormat(int64_t width, int64_t height, int64_t framerate, int64_t bitrate,
                     const Codec* codec) {
  Format in{width, height, framerate, bitrate, ""};
  // VP8 and VP9 carry the screen's own size: they have no level to answer,
  // and libvpx is set up to keep 3840x2160 at the frame rate (vpxw.cpp).
  if (!codec || !equalFold(codec->Name, "H264") || codec->FullChroma()) return in;
  const std::string id = lower(codec->ProfileLevelID());
  // An id that cannot be read is treated as level 31, the level of the default id. That default
  // always parses, so the inner dereference holds.
  const H264Level level = ParseH264Level(id).value_or(*ParseH264Level(""));
  const StreamDimensions d = level.Fit(width, height);
  int64_t maxRate = 0;
  if (d.Width > 0 && d.Height > 0 && level.allows(d.Width, d.Height)) {
    // Uses the fitted size, not the requested one: a smaller picture leaves more frames a second.
    // At level 31, 1280x720 allows 108000 / 3600 = 30.
    maxRate = level.MaxMBPS / macroblocks(d.Width, d.Height);
  }
  Format out{d.Width, d.Height, std::min(framerate, std::max<int64_t>(1, maxRate)),
             std::min(bitrate, level.MaximumBitrate(id)), ""};
  // Any single difference sets the constraint, so 1280x720 at 60 is marked even though only its
  // rate drops to 30.
  if (out.width != width || out.height != height || out.framerate != framerate ||
      out.bitrate != bitrate) {
    out.constraint = "receiver-codec-limit";
  }
  return out;
}

// The caller's reason is used in auto mode only. An unknown autoState counts as idle, and an
// unknown mode as Balanced.
QualityProfile Profile(std::string_view mode, std::string_view autoState, std::string_view reason) {
  auto orDefault = [&](const char* def) { return reason.empty() ? std::string(def) : std::string(reason); };
  if (mode == "auto") {
    if (autoState == "motion") return {"motion", orDefault("motion detected"), 18'000'000, 45, false};
    if (autoState == "text") return {"text", orDefault("text activity"), 18'000'000, 30, false};
    return {"idle", orDefault("screen stable"), 18'000'000, 30, false};
  }
  if (mode == "safe") return {"manual", "Safe selected", 2'500'000, 15, true};
  if (mode == "text") return {"manual", "Text selected", 14'000'000, 20, false};
  if (mode == "motion") return {"manual", "Motion selected", 30'000'000, 60, false};
  return {"manual", "Balanced selected", 18'000'000, 30, false};
}

std::vector<ApprovedTurnURL> ApprovedTurnURLsFor(std::string_view host) {
  const std::string h = lower(host);
  return {{"turn:" + h + ":3478?transport=udp", 0},
          {"turns:" + h + ":443?transport=tcp", 1},
          {"turns:" + h + ":5349?transport=tcp", 2}};
}

const std::vector<ApprovedTurnURL>& approvedTurnURLs() {
  static const std::vector<ApprovedTurnURL> urls = ApprovedTurnURLsFor(kApprovedTurnHost);
  return urls;
}

namespace {

std::optional<int> priorityOf(std::string_view url, const std::vector<ApprovedTurnURL>& approved) {
  // Compares the whole URL, so a different port, or a missing transport part, is no match.
  const std::string l = lower(url);
  for (const ApprovedTurnURL& a : approved) {
    if (a.url == l) return a.priority;
  }
  return std::nullopt;
}

// Stable insertion sort: an element moves before its predecessor only when
// its key is strictly lower.
template <class T, class Key>
void insertionSort(std::vector<T>& v, Key key) {
  for (size_t i = 1; i < v.size(); ++i) {
    for (size_t j = i; j > 0 && key(v[j]) < key(v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
}

}  // namespace

void sortByPriority(std::vector<std::string>& urls, const std::vector<ApprovedTurnURL>& approved) {
  // 3 sorts unapproved URLs after the approved priorities 0 to 2; raise it if the list gains a
  // priority of 3 or more.
  insertionSort(urls, [&](const std::string& u) { return priorityOf(u, approved).value_or(3); });
}

std::vector<IceServer> ParseIceServers(const base::Json& value) {
  return ParseIceServers(value, approvedTurnURLs());
}

std::vector<IceServer> ParseIceServers(const base::Json& value,
                                       const std::vector<ApprovedTurnURL>& approved) {
  std::vector<IceServer> servers;
  if (!value.is_array()) return servers;
  // An element that is not an object yields no members, hence no URLs, and is dropped below like
  // any other without one.
  for (const base::Json& el : value) {
    IceServer s;
    std::vector<std::string> urls;
    if (const base::Json* u = member(el, "urls")) {
      if (u->is_string()) {
        urls.push_back(u->get<std::string>());
      } else if (u->is_array()) {
        for (const base::Json& x : *u) {
          if (x.is_string()) urls.push_back(x.get<std::string>());
        }
      }
    }
    for (std::string& url : urls) {
      // The URL is kept in the letter case it came in; only the comparison is lower case.
      if (priorityOf(url, approved)) s.URLs.push_back(std::move(url));
    }
    s.Username = text(member(el, "username")).value_or("");
    s.Credential = text(member(el, "credential")).value_or("");
    if (s.URLs.empty() || s.Username.empty() || s.Credential.empty()) continue;
    // Must precede the sort of the servers, which takes the first URL as the server's best.
    sortByPriority(s.URLs, approved);
    servers.push_back(std::move(s));
  }
  // The dereference relies on the loop above: each kept server has at least one URL, and only
  // approved ones.
  insertionSort(servers, [&](const IceServer& s) { return *priorityOf(s.URLs[0], approved); });
  return servers;
}

namespace {
// Read once during static initialisation, so changing the environment later has no effect. A
// variable that is set but empty counts as off.
const bool kDebugMedia = [] {
  const char* v = std::getenv("TAVILO_DEBUG_MEDIA");
  return v && *v;
}();
const base::SteadyTime kProcessStart = std::chrono::steady_clock::now();
}  // namespace

bool debugMedia() { return kDebugMedia; }

void logStage(const std::string& what, base::WallTime at) {
  if (!debugMedia()) return;
  base::Logf("media: %s at %.3f ms", what, std::chrono::duration<double, std::milli>(at.time_since_epoch()).count());
}
base::SteadyTime processStart() { return kProcessStart; }

}  // namespace session
