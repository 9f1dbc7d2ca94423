// The console-host client: the broker's Desktop, each operation one request
// to the console host over loopback.
//
//   auto proxy = consolewindows::DialDynamic([&]() -> base::Result<consolewindows::Endpoint> {
//     return consolewindows::Endpoint{readFile(endpointPath), readFile(tokenPath)};
//   });
//   if (!proxy.ok()) ...;                       // the resolver's, dial or handshake error
//   desktop::Desktop& d = **proxy;
//   RETURN_IF_ERROR((*proxy)->BeginRemoteSession());   // the notice goes up
//   auto frame = d.Capture();                   // valid until the next Capture/TakeDamage
//
// The resolver is asked again on every connect, so a console host that was
// restarted elsewhere is found again. Transport failures drop the connection
// and are reported as ErrSwitchingDesktops; the next call connects again and
// first begins an active remote session anew. A read (or the session's
// begin) on a connection that sat idle for 10 s or more, or that failed
// before any byte of the answer came (the host had closed it), is tried once
// more on a fresh connection; input and other changes are never sent twice:
// they go on a fresh connection when the old one sat idle, and otherwise
// fail to the caller.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/consolewindows/protocol.h"
#include "internal/desktop/desktop.h"

namespace consolewindows {

struct Endpoint {
  std::string Address;  // "127.0.0.1:PORT"
  std::string Token;
};
using Resolver = std::function<base::Result<Endpoint>()>;

struct ProxyOptions {
  base::Clock* clock = nullptr;  // of the idle test; null: the real clock
};

inline constexpr std::chrono::seconds kIdleRetryAfter{10};
inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr std::chrono::seconds kReplayTimeout{10};
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr int kMaxCursorSide = 1024;

class Proxy final : public desktop::Desktop,
                    public desktop::RemoteSession,
                    public desktop::SecureAttentionSender,
                    public desktop::DisplaySelection,
                    public desktop::DisplaySelectionNotice,
                    public desktop::PictureView {
 public:
  Proxy(Resolver resolve, const ProxyOptions& options);
  ~Proxy() override;

  base::Error Button(int button, bool down) override;
  desktop::Capabilities Capabilities() override;
  // A copy of the picture the connection holds, the caller's to draw into.
  base::Result<desktop::Frame> Capture() override;
  // That picture itself, read only, without the copy.
  base::Result<desktop::FrameView> CaptureView() override;
  std::optional<std::string> Clipboard(std::chrono::milliseconds wait) override;
  uint64_t ClipboardSerial() override;
  void Close() override;
  std::optional<desktop::Cursor> Cursor() override;
  base::Error Key(std::string_view code, bool down, const desktop::Modifiers& modifiers) override;
  base::Error MovePointer(int x, int y) override;
  std::optional<desktop::Point> Pointer() override;
  void ReleaseAll() override;
  base::Error Resize(int width, int height) override;
  base::Error RestoreSize() override;
  desktop::Screen Screen() override;
  base::Error Scroll(double dx, double dy) override;
  base::Error SetClipboard(std::string_view text) override;
  double TakeDamage() override;
  base::Error TypeText(std::string_view text) override;
  void WakeScreen() override;

  base::Error BeginRemoteSession() override;
  void EndRemoteSession() override;
  base::Error SecureAttention() override;
  std::vector<desktop::Display> Displays() override;
  base::Error SelectDisplay(int id) override;
  desktop::Display SelectedDisplay() override;
  std::string DisplayNotice() override;

  // Tells the host whether the computer's owner has a disconnect control of
  // their own (the notice may then shrink away while unlocked).
  base::Error SetOwnerControlAvailable(bool available);

  // The first connect, made by DialDynamic.
  base::Error Connect();

 private:
  base::Error connectLocked();  // needs mu
  // One exchange; `res` is filled even when the host answered an error.
  base::Error call(const Request& req, Response& res);
  base::Error callLocked(const Request& req, Response& res);  // needs mu
  base::Error simple(std::string method);
  base::Result<desktop::FrameView> takePicture();  // needs mu
  void drop();  // needs mu

  std::mutex mu;
  Resolver resolve;         // set once
  base::Clock& clock;       // set once
  Channel conn;             // guarded by mu
  base::SteadyTime lastUsed;     // guarded by mu; when conn last finished an exchange
  bool activeSession = false;    // guarded by mu
  bool closed = false;           // guarded by mu
  std::vector<uint8_t> recv;     // guarded by mu; every answer is read into it
  // guarded by mu: the last whole picture's record, swapped with recv; the
  // picture in it that later answers' rows are put into; and its sizes.
  std::vector<uint8_t> held;
  std::span<uint8_t> heldPicture;
  int64_t heldWidth = 0, heldHeight = 0, heldStride = 0;
  std::vector<uint8_t> frame;    // guarded by mu; the caller's copy of the picture
};

// Makes a Proxy and connects once; on failure the error and no Proxy.
base::Result<std::unique_ptr<Proxy>> DialDynamic(Resolver resolve, const ProxyOptions& options = {});

}  // namespace consolewindows
