/*
 * Sends the pointer's position and shape to a viewer that draws the pointer itself. A position
 * goes out on a repeating timer and when the session asks for one; once it is sent, the shape is
 * looked at, at most every 100 ms, and sent if its serial changed. The latest pointer sequence,
 * the screen and the last serial live in the shared SessionState, so resetting the serial there
 * makes the shape go out again.
 */
#include "internal/session/cursor.h"

#include <spng.h>

#include <algorithm>
#include <cmath>

#include "internal/base/base64.h"
#include "internal/rtc/data_channel.h"

namespace session {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kShapeInterval = std::chrono::milliseconds(100);
// The "cursor.shape" message must fit one data-channel message: the PNG goes
// as base64 (4 characters for 3 bytes) next to fields that take well under
// 512 bytes (an id of 13 characters, five numbers).
constexpr size_t kShapeFields = 512;
// Dividing first rounds down to whole groups of four characters, so the padded base64 text fits
// too. With 103 characters free, 103 / 4 * 3 gives 75 bytes, which take 100 characters.
constexpr size_t kMaxPNG = (rtc::DataChannel::kMaxMessageSize - kShapeFields) / 4 * 3;

// Digits come out lowest first and are reversed at the end: 36 gives "01", then "10". Zero needs
// its own case, since the loop would return an empty string.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The multiplication wraps modulo 2^64 by design. Reading the bytes as unsigned char keeps the
// hash the same where char is signed.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::optional<std::string> encodePNG(int w, int h, const std::vector<uint8_t>& rgba) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return std::nullopt;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(w);
  ihdr.height = uint32_t(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::optional<std::string> out;
  if (spng_set_ihdr(ctx, &ihdr) == 0 &&
      spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    if (void* buf = spng_get_png_buffer(ctx, &len, &err)) {
      out.emplace(static_cast<const char*>(buf), len);
      // The library hands this buffer over to the caller, so it is freed here, after the copy into
      // out.
      free(buf);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

class Cursor final : public CursorHandler {
 public:
  explicit Cursor(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  // The pending timer holds this, so it must be cancelled before the object goes away.
  ~Cursor() override { stopCursorUpdates(); }

  void enableCursorChannel() override {
    // One channel a session, also after it closed.
    if (requested_ || !ctx_.openCursorChannel) return;
    requested_ = true;
    ctx_.openCursorChannel();
  }

  void startCursorUpdates() override {
    if (ticking_) return;
    ticking_ = true;
    // A new number for each start lets a tick left from an earlier run see that it is out of date.
    const uint64_t ticker = ++ticker_;
    schedule(ticker);
    sendCursorUpdate(ctx_.state->pointerLatest);
  }

  void stopCursorUpdates() override {
    ticking_ = false;
    ++ticker_;
    // cancel_ is emptied before the call, so a second stop finds nothing to cancel.
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

  void sendCursorUpdate(int64_t seq) override {
    SessionState& s = *ctx_.state;
    if (s.stopped || !s.desktop || s.screen.Width == 0 || !ctx_.sendCursor) return;
    const double w = s.screen.Width, h = s.screen.Height;
    std::optional<desktop::Point> p = s.desktop->Pointer();
    // The right and bottom edges are outside. On a screen 1280 wide, X = 1280 is sent as x = 1 but
    // not visible.
    const bool visible = p && p->X >= 0 && p->X < w && p->Y >= 0 && p->Y < h;
    const double x = p ? std::clamp(p->X / w, 0.0, 1.0) : 0.0;
    const double y = p && h > 0 ? std::clamp(p->Y / h, 0.0, 1.0) : 0.0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        ctx_.clock->WallNow().time_since_epoch())
                        .count();
    const base::Json m = {{"type", "cursor"}, {"seq", seq},         {"x", x},
                          {"y", y},           {"visible", visible}, {"heartbeat", double(ms) / 1000.0}};
    if (!ctx_.sendCursor(m)) return;  // closed or not yet open
    sendShapeIfChanged();
  }

 private:
  void schedule(uint64_t ticker) {
    cancel_ = ctx_.after(kTick, [this, ticker] {
      // A tick of a ticker that was replaced or stopped does nothing.
      if (ticker != ticker_ || ctx_.state->stopped) return;
      // The next tick is set up before sending, so a stop during the send cancels that one.
      schedule(ticker);
      sendCursorUpdate(ctx_.state->pointerLatest);
    });
  }

  void sendShapeIfChanged() {
    SessionState& s = *ctx_.state;
    if (!s.cursorShapes) return;
    const base::SteadyTime now = ctx_.clock->Now();
    // checked_ lets the first check through whatever the clock reads, as lastCheck_ has no meaning
    // until then.
    if (checked_ && now - lastCheck_ < kShapeInterval) return;
    checked_ = true;
    lastCheck_ = now;
    std::optional<desktop::Cursor> c = s.desktop->Cursor();
    if (!c || c->Serial == s.lastCursorSerial) return;
    s.lastCursorSerial = c->Serial;
    // A shape without a payload is not tried again until its serial changes.
    if (auto payload = CursorPayload(*c, s.desktop->Screen().Scale)) ctx_.sendControl(*payload);
  }

  HandlerContext ctx_;
  bool requested_ = false;
  bool ticking_ = false;
  uint64_t ticker_ = 0;
  std::function<void()> cancel_;
  bool checked_ = false;
  base::SteadyTime lastCheck_{};
};

}  // namespace

std::unique_ptr<CursorHandler> NewCursor(HandlerContext ctx) { return std::make_unique<Cursor>(std::move(ctx)); }

std::optional<base::Json> CursorPayload(const desktop::Cursor& c, int scale) {
  const int s = std::max(scale, 1);
  if (!c.Valid(s)) return std::nullopt;
  const size_t n = size_t(c.Width) * c.Height;
  std::vector<uint8_t> rgba(n * 4);
  for (size_t i = 0; i < n; ++i) {
    // Pixels are packed with alpha in the top byte, while PNG wants red first: 0x80FF4020 becomes
    // FF 40 20 80.
    const uint32_t p = c.Pixels[i];
    rgba[4 * i] = uint8_t(p >> 16);
    rgba[4 * i + 1] = uint8_t(p >> 8);
    rgba[4 * i + 2] = uint8_t(p);
    rgba[4 * i + 3] = uint8_t(p >> 24);
  }
  std::optional<std::string> png = encodePNG(c.Width, c.Height, rgba);
  if (!png || png->size() > kMaxPNG) return std::nullopt;
  // A double, so that an odd hot spot keeps its half: 3 at scale 2 is 1.5.
  const double ds = s;
  return base::Json{{"type", "cursor.shape"},
                    {"id", base36(fnv1a(*png))},
                    {"image", "data:image/png;base64," + base::Base64(*png)},
                    {"scale", s},
                    {"width", c.Width / ds},
                    {"height", c.Height / ds},
                    {"hotX", c.HotX / ds},
                    {"hotY", c.HotY / ds}};
}

}  // namespace session
