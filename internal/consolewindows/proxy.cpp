#include "internal/consolewindows/proxy.h"

#include <cmath>
#include <cstring>
#include <set>

#include "internal/base/format.h"

namespace consolewindows {

namespace {

constexpr char kReconnecting[] = "Tavilo\u2019s Windows service is reconnecting.";

base::Error switching(const base::Error& err) {
  return base::Errorf("%w: %v", desktop::ErrSwitchingDesktops, err);
}

Request method(std::string name) {
  Request r;
  r.Method = std::move(name);
  return r;
}

// JSON has no NaN or infinity, and the host refuses deltas that are not
// finite; a wheel amount that isn't a number turns nothing.
double finite(double v) { return std::isfinite(v) ? v : 0; }

// Requests a console host may get twice without harm: reads, and the
// session's begin, which a host that has the session already answers at
// once. Input, typing and changes of the screen are never sent again: a
// host that died after acting on one would act twice.
bool safeToRepeat(std::string_view m) {
  static const std::set<std::string, std::less<>> kSafe = {
      "capabilities", "screen", "displays", "input-desktop", "capture", "damage", "pointer", "cursor",
      "session-begin"};
  return kSafe.count(m) > 0;
}

}  // namespace

Proxy::Proxy(Resolver r, const ProxyOptions& options)
    : resolve(std::move(r)), clock(options.clock ? *options.clock : base::RealClock()) {}

Proxy::~Proxy() { Close(); }

base::Error Proxy::Connect() {
  std::lock_guard lock(mu);
  if (closed) return base::Error::New("console host closed");
  if (conn.ok()) return {};
  return connectLocked();
}

void Proxy::drop() {
  conn.Close();
  heldPicture = {};  // the next connection starts with a whole picture
}

base::Error Proxy::connectLocked() {
  if (!resolve) return base::Error::New("console host connection is unavailable");
  ASSIGN_OR_RETURN(Endpoint ep, resolve());
  ASSIGN_OR_RETURN(Conn dialed, Dial(ep.Address, kDialTimeout));
  Channel c(std::move(dialed));
  RETURN_IF_ERROR(ClientHandshake(c, ep.Token));
  conn = std::move(c);
  heldPicture = {};
  lastUsed = clock.Now();
  if (activeSession) {
    // The new console host shows its notice before it serves anything else.
    conn.SetDeadline(kReplayTimeout);
    Response res;
    base::Error err = WriteRequest(conn, method("session-begin"));
    if (!err) err = ReadResponse(conn, recv, res);
    conn.SetDeadline(std::nullopt);
    if (err) {
      drop();
      return err;
    }
    if (!res.Error.empty()) {
      drop();
      return base::Error::New(res.Error);
    }
    lastUsed = clock.Now();
  }
  return {};
}

base::Error Proxy::call(const Request& req, Response& res) {
  std::lock_guard lock(mu);
  return callLocked(req, res);
}

base::Error Proxy::callLocked(const Request& req, Response& res) {
  if (closed) return base::Error::New("console host closed");
  // Checked before anything is sent, so a text too long to type keeps the
  // connection.
  if (EncodeRequest(req).size() > kMaxRequestBytes) {
    return base::Error::New("console-host request is too large");
  }
  const bool repeatable = safeToRepeat(req.Method);
  // The host closes a connection after 15 s without a request; one left
  // idle this long may be closed already. A request that must not be sent
  // twice goes on a fresh connection instead.
  if (conn.ok() && !repeatable && clock.Now() - lastUsed >= kIdleRetryAfter) drop();
  for (int attempt = 0;; attempt++) {
    bool fresh = false;
    if (!conn.ok()) {
      if (base::Error err = connectLocked()) return switching(err);
      fresh = true;
    }
    bool stale = clock.Now() - lastUsed >= kIdleRetryAfter;
    conn.SetDeadline(kCallTimeout);
    size_t got = 0;
    base::Error err = WriteRequest(conn, req);
    if (!err) err = ReadResponse(conn, recv, res, &got);
    conn.SetDeadline(std::nullopt);
    if (err) {
      drop();
      // No byte of the answer came and the connection was closed (not timed
      // out): a request safe to repeat is sent once more.
      bool unread = got == 0 && !base::Is(err, ErrTimeout);
      if (repeatable && attempt == 0 && !fresh && (stale || unread)) continue;
      return switching(err);
    }
    lastUsed = clock.Now();
    break;
  }
  if (res.Error.empty()) return {};
  if (res.Transition) return base::Errorf("%w: %s", desktop::ErrSwitchingDesktops, res.Error);
  return base::Error::New(res.Error);
}

base::Error Proxy::simple(std::string name) {
  Response res;
  return call(method(std::move(name)), res);
}

desktop::Capabilities Proxy::Capabilities() {
  Response res;
  if (call(method("capabilities"), res)) {
    desktop::Capabilities caps;
    caps.Restricted = true;
    caps.Problem = kReconnecting;
    return caps;
  }
  res.Caps.Restricted = true;
  return res.Caps;
}

base::Error Proxy::SetOwnerControlAvailable(bool available) {
  Request r = method("owner-control");
  r.OwnerControl = available;
  Response res;
  return call(r, res);
}

desktop::Screen Proxy::Screen() {
  Response res;
  if (call(method("screen"), res)) return {};
  return res.Screen;
}

std::vector<desktop::Display> Proxy::Displays() {
  Response res;
  if (call(method("displays"), res)) return {};
  return std::move(res.Displays);
}

desktop::Display Proxy::SelectedDisplay() {
  Response res;
  if (call(method("displays"), res)) return {};
  return res.SelectedDisplay;
}

std::string Proxy::DisplayNotice() {
  Response res;
  if (call(method("displays"), res)) return {};
  return std::move(res.DisplayNotice);
}

base::Error Proxy::SelectDisplay(int id) {
  Request r = method("display-select");
  r.DisplayID = id;
  Response res;
  return call(r, res);
}

// Asks for the picture and puts it, or the rows of it that changed, into
// the picture the connection holds.
base::Result<desktop::FrameView> Proxy::takePicture() {
  Response res;
  RETURN_IF_ERROR(callLocked(method("capture"), res));
  // The answer's picture must be what its sizes say before it is handed on;
  // one that isn't leaves the two ends' pictures apart, so the connection goes.
  const int64_t w = res.Width, h = res.Height, stride = res.Stride;
  const uint64_t length = res.FramePart ? res.FrameLength : res.Frame.size();
  const auto refuse = [this] {
    drop();
    return base::Error::New("invalid console-host picture");
  };
  if (w <= 0 || h <= 0 || w > kMaxSize || h > kMaxSize || stride < w * 4 || stride > kMaxSize * 16 ||
      static_cast<int64_t>(length) < stride * (h - 1) + w * 4) {
    return refuse();
  }
  if (!res.FramePart) {
    // The whole picture, in the receive buffer: that buffer becomes the
    // picture kept, and the next answers are read into the previous one.
    const size_t at = static_cast<size_t>(res.Frame.data() - recv.data());
    std::swap(recv, held);
    heldPicture = {held.data() + at, res.Frame.size()};
  } else {
    if (heldPicture.size() != length || heldWidth != w || heldHeight != h || heldStride != stride) return refuse();
    std::memcpy(heldPicture.data() + res.FrameOffset, res.Frame.data(), res.Frame.size());
  }
  heldWidth = w;
  heldHeight = h;
  heldStride = stride;
  return desktop::FrameView{.Pix = heldPicture,
                            .Width = static_cast<int>(w),
                            .Height = static_cast<int>(h),
                            .Stride = static_cast<int>(stride)};
}

base::Result<desktop::Frame> Proxy::Capture() {
  std::lock_guard lock(mu);
  ASSIGN_OR_RETURN(desktop::FrameView v, takePicture());
  // The caller may draw into its frame, so it gets a copy of the picture.
  if (frame.size() < v.Pix.size()) frame.resize(v.Pix.size());
  std::memcpy(frame.data(), v.Pix.data(), v.Pix.size());
  return desktop::Frame{.Pix = {frame.data(), v.Pix.size()}, .Width = v.Width, .Height = v.Height, .Stride = v.Stride};
}

base::Result<desktop::FrameView> Proxy::CaptureView() {
  std::lock_guard lock(mu);
  return takePicture();
}

double Proxy::TakeDamage() {
  Response res;
  if (call(method("damage"), res)) return 1.0;
  return res.Damage;
}

std::optional<desktop::Point> Proxy::Pointer() {
  Response res;
  if (call(method("pointer"), res) || !res.OK) return std::nullopt;
  if (res.X < INT_MIN || res.X > INT_MAX || res.Y < INT_MIN || res.Y > INT_MAX) return std::nullopt;
  return desktop::Point{static_cast<int>(res.X), static_cast<int>(res.Y)};
}

std::optional<desktop::Cursor> Proxy::Cursor() {
  Response res;
  if (call(method("cursor"), res) || !res.OK) return std::nullopt;
  const desktop::Cursor& c = res.Cursor;
  if (c.Width < 1 || c.Height < 1 || c.Width > kMaxCursorSide || c.Height > kMaxCursorSide ||
      c.Pixels.size() < static_cast<size_t>(c.Width) * static_cast<size_t>(c.Height)) {
    return std::nullopt;
  }
  return std::move(res.Cursor);
}

base::Error Proxy::MovePointer(int x, int y) {
  Request r = method("move");
  r.X = x;
  r.Y = y;
  Response res;
  return call(r, res);
}

base::Error Proxy::Button(int button, bool down) {
  Request r = method("button");
  r.Button = button;
  r.Down = down;
  Response res;
  return call(r, res);
}

base::Error Proxy::Scroll(double dx, double dy) {
  Request r = method("scroll");
  r.DeltaX = finite(dx);
  r.DeltaY = finite(dy);
  Response res;
  return call(r, res);
}

base::Error Proxy::Key(std::string_view code, bool down, const desktop::Modifiers& modifiers) {
  Request r = method("key");
  r.Code = std::string(code);
  r.Down = down;
  r.Modifiers = modifiers;
  Response res;
  return call(r, res);
}

base::Error Proxy::TypeText(std::string_view text) {
  Request r = method("text");
  r.Text = std::string(text);
  Response res;
  return call(r, res);
}

void Proxy::ReleaseAll() { (void)simple("release"); }

base::Error Proxy::Resize(int width, int height) {
  Request r = method("resize");
  r.Width = width;
  r.Height = height;
  Response res;
  return call(r, res);
}

base::Error Proxy::RestoreSize() { return simple("restore"); }

void Proxy::WakeScreen() { (void)simple("wake"); }

base::Error Proxy::SecureAttention() { return simple("secure-attention"); }

base::Error Proxy::BeginRemoteSession() {
  RETURN_IF_ERROR(simple("session-begin"));
  std::lock_guard lock(mu);
  activeSession = true;
  return {};
}

void Proxy::EndRemoteSession() {
  std::lock_guard lock(mu);
  // A console host forgets the session when its connection ends, so without
  // a connection there is nothing to end (and connecting would only begin
  // the session again to end it).
  if (conn.ok()) {
    Response res;
    (void)callLocked(method("session-end"), res);
  }
  activeSession = false;
}

base::Error Proxy::SetClipboard(std::string_view) {
  return base::Error::New("clipboard requires the signed-in user helper");
}

std::optional<std::string> Proxy::Clipboard(std::chrono::milliseconds) { return std::nullopt; }

uint64_t Proxy::ClipboardSerial() { return 0; }

void Proxy::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  drop();
}

base::Result<std::unique_ptr<Proxy>> DialDynamic(Resolver resolve, const ProxyOptions& options) {
  auto p = std::make_unique<Proxy>(std::move(resolve), options);
  RETURN_IF_ERROR(p->Connect());
  return p;
}

}  // namespace consolewindows
