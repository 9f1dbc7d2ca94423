// A scriptable desktop for the tests of the layers above: the test sets what
// the desktop reports and reads back what was asked of it.
//
//   desktop::FakeDesktop d;                      // offers what the Windows desktop offers
//   d.SetPicture(64, 32, 0xFF102030);            // BGRA bytes 30 20 10 FF
//   d.PushDamage(0.25);
//   d.SetError("Key", desktop::errInputRefused); // sticky until set to no error
//   ... code under test ...
//   EXPECT_THAT(d.Calls(), Contains("key KeyA down"));
//
// Which optional interfaces a fake offers is chosen by composing the mixins
// below; the aliases at the end match the desktops of the system. Every
// operation is thread-safe. The buffer of a returned frame is scribbled over
// (0xDD) by the next TakeDamage or Capture, so a caller that keeps a frame
// past its lifetime sees garbage in its test rather than a good picture.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "internal/desktop/desktop.h"

namespace desktop {

class FakeDesktopBase : public Desktop {
 public:
  FakeDesktopBase();

  base::Error Button(int button, bool down) override;
  desktop::Capabilities Capabilities() override;
  base::Result<Frame> Capture() override;
  std::optional<std::string> Clipboard(std::chrono::milliseconds wait) override;
  uint64_t ClipboardSerial() override;
  void Close() override;
  std::optional<desktop::Cursor> Cursor() override;
  base::Error Key(std::string_view code, bool down, const Modifiers& modifiers) override;
  base::Error MovePointer(int x, int y) override;
  std::optional<Point> Pointer() override;
  void ReleaseAll() override;
  base::Error Resize(int width, int height) override;
  base::Error RestoreSize() override;
  desktop::Screen Screen() override;
  base::Error Scroll(double dx, double dy) override;
  base::Error SetClipboard(std::string_view text) override;
  double TakeDamage() override;
  base::Error TypeText(std::string_view text) override;
  void WakeScreen() override;

  // --- Script. ---
  // Defaults: screen, input and typed text on, Session "fake", a 1280x720
  // screen "Fake display" of scale 1, one display (ID 1, main) of that size.
  void SetCapabilities(const desktop::Capabilities& caps);
  void SetScreen(const desktop::Screen& screen);
  // TakeDamage returns queued values first, then the idle value (default 0).
  void PushDamage(double damage);
  void SetIdleDamage(double damage);
  // The rows TakeDamageRows reports with the next damage values.
  void SetDamageRows(int firstRow, int endRow, bool known);
  // The picture Capture returns: a solid BGRA colour (0xAARRGGBB) or bytes of
  // width*height*4. No picture: Capture fails with "capture: no image yet".
  void SetPicture(int width, int height, uint32_t argb);
  void SetPicture(int width, int height, std::vector<uint8_t> bgra);
  void ClearPicture();
  void SetCursor(std::optional<desktop::Cursor> cursor);
  void SetPointer(std::optional<Point> pointer);
  // Another program copies text: the serial goes up by one.
  void PeerCopiesText(std::optional<std::string> text);
  // Another program copies typed content (what ClipboardData returns).
  void PeerCopiesData(std::optional<ClipboardItem> item);
  // The display list; a selection that is no longer listed is replaced by
  // the main display on the next Displays, as the Windows desktop does.
  void SetDisplays(std::vector<Display> displays);
  // Makes an operation fail with `err` until it is set again with no error.
  // Names: "Button", "Capture", "Key", "MovePointer", "Resize",
  // "RestoreSize", "Scroll", "SetClipboard", "TypeText", "SelectDisplay",
  // "BeginRemoteSession", "SecureAttention", "SetClipboardData".
  void SetError(std::string_view operation, base::Error err);
  // Called with the operation's name on entry to every operation, outside
  // the fake's lock, on the caller's thread (to block, count or race).
  void SetHook(std::function<void(std::string_view operation)> hook);

  // --- Observation. ---
  // One line per call that acts: "key KeyA down", "key ShiftLeft up
  // mods=shift numlock=on", "move 10 20", "button 0 down", "scroll 1.5 -2",
  // "text héllo", "release-all", "wake", "resize 800x600", "restore-size",
  // "set-clipboard abc", "set-clipboard-data image/png 1234",
  // "select-display 2", "begin-session", "end-session", "secure-attention",
  // "close". Read-only calls (Screen, Capture, ...) are not listed.
  std::vector<std::string> Calls() const;
  std::vector<std::string> TakeCalls();
  // How many times an operation was entered, by its name ("TakeDamage").
  int Count(std::string_view operation) const;
  // The text last stored by SetClipboard (CRLF as given).
  std::string StoredClipboardText() const;
  bool Closed() const;

 protected:
  // The optional operations; the mixins make them visible.
  std::vector<Display> displays();
  base::Error selectDisplay(int id);
  Display selectedDisplay();
  std::string displayNotice();
  DamageRowsResult takeDamageRows();
  base::Result<FrameView> captureView();
  base::Error beginRemoteSession();
  void endRemoteSession();
  base::Error secureAttention();
  std::optional<ClipboardItem> clipboardData();
  base::Error setClipboardData(std::string_view type, std::span<const uint8_t> data);

 private:
  void enter(std::string_view operation);
  base::Result<Frame> captureLocked();  // needs mu_
  base::Error failure(std::string_view operation) const;  // needs mu_
  void record(std::string line);                          // needs mu_
  double nextDamage();                                    // needs mu_
  void poisonFrame();                                     // needs mu_
  void releaseAllLocked();                                // needs mu_
  void selectLocked(const Display& d);                    // needs mu_

  mutable std::mutex mu_;
  std::function<void(std::string_view)> hook_;  // guarded by mu_
  desktop::Capabilities caps_;                  // guarded by mu_
  desktop::Screen screen_;                      // guarded by mu_
  std::deque<double> damage_;                   // guarded by mu_
  double idleDamage_ = 0;                       // guarded by mu_
  DamageRowsResult rows_;                       // guarded by mu_
  int pictureWidth_ = 0, pictureHeight_ = 0;    // guarded by mu_
  std::vector<uint8_t> picture_;                // guarded by mu_
  std::vector<uint8_t> frames_[2];              // guarded by mu_; alternate per Capture
  int current_ = 0;                             // guarded by mu_
  std::optional<desktop::Cursor> cursor_;       // guarded by mu_
  std::optional<Point> pointer_;                // guarded by mu_
  std::optional<std::string> clipboardText_;    // guarded by mu_
  std::optional<ClipboardItem> clipboardItem_;  // guarded by mu_
  std::string storedText_;                      // guarded by mu_
  uint64_t serial_ = 0;                         // guarded by mu_
  std::vector<Display> displays_;               // guarded by mu_
  Display selected_;                            // guarded by mu_
  std::string notice_;                          // guarded by mu_
  std::map<std::string, base::Error, std::less<>> errors_;  // guarded by mu_
  std::vector<std::string> calls_;              // guarded by mu_
  std::map<std::string, int, std::less<>> counts_;  // guarded by mu_
  int heldKeys_ = 0;                            // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

template <class Base>
class WithDisplaySelection : public Base, public DisplaySelection {
 public:
  std::vector<Display> Displays() override { return this->displays(); }
  base::Error SelectDisplay(int id) override { return this->selectDisplay(id); }
  Display SelectedDisplay() override { return this->selectedDisplay(); }
};

template <class Base>
class WithDisplayNotice : public Base, public DisplaySelectionNotice {
 public:
  std::string DisplayNotice() override { return this->displayNotice(); }
};

template <class Base>
class WithDamageRows : public Base, public DamageRows {
 public:
  DamageRowsResult TakeDamageRows() override { return this->takeDamageRows(); }
};

// The view is Capture's frame, read only, entered as "CaptureView".
template <class Base>
class WithPictureView : public Base, public PictureView {
 public:
  base::Result<FrameView> CaptureView() override { return this->captureView(); }
};

template <class Base>
class WithRemoteSession : public Base, public RemoteSession {
 public:
  base::Error BeginRemoteSession() override { return this->beginRemoteSession(); }
  void EndRemoteSession() override { this->endRemoteSession(); }
};

template <class Base>
class WithSecureAttention : public Base, public SecureAttentionSender {
 public:
  base::Error SecureAttention() override { return this->secureAttention(); }
};

template <class Base>
class WithTypedClipboard : public Base, public TypedClipboard {
 public:
  std::optional<ClipboardItem> ClipboardData() override { return this->clipboardData(); }
  base::Error SetClipboardData(std::string_view type, std::span<const uint8_t> data) override {
    return this->setClipboardData(type, data);
  }
};

// Change notices come when the test sends them, on the test's thread.
template <class Base>
class WithChangeNotice : public Base, public ChangeNotice {
 public:
  bool WatchChanges(std::function<void(bool watching)> onChange) override {
    std::lock_guard lock(watchMu_);
    if (!watchable_ && onChange) return false;
    watcher_ = std::move(onChange);
    return true;
  }
  // A change reaches the watcher; `watching` false also ends the watch.
  void NotifyChange(bool watching = true) {
    std::function<void(bool)> fn;
    {
      std::lock_guard lock(watchMu_);
      fn = watcher_;
      if (!watching) watcher_ = nullptr;
    }
    if (fn) fn(watching);
  }
  void SetWatchable(bool ok) {
    std::lock_guard lock(watchMu_);
    watchable_ = ok;
  }
  bool Watched() {
    std::lock_guard lock(watchMu_);
    return bool(watcher_);
  }

 private:
  std::mutex watchMu_;
  std::function<void(bool)> watcher_;  // guarded by watchMu_
  bool watchable_ = true;              // guarded by watchMu_
};

// Only the 19 operations.
using FakeBareDesktop = FakeDesktopBase;
// Shaped like the Windows desktop: display selection, its notice, typed
// clipboard, the picture in view; FakeWatchedDesktop also tells of changes.
using FakeDesktop = WithPictureView<
    WithTypedClipboard<WithDisplayNotice<WithDisplaySelection<FakeDesktopBase>>>>;
using FakeWatchedDesktop = WithChangeNotice<FakeDesktop>;
// Shaped like the console-host client.
using FakeConsoleDesktop = WithDisplayNotice<
    WithDisplaySelection<WithSecureAttention<WithRemoteSession<FakeDesktopBase>>>>;
// Shaped like the owner-session desktop.
using FakeOwnerDesktop =
    WithTypedClipboard<WithSecureAttention<WithRemoteSession<FakeDesktopBase>>>;
// Every optional interface, DamageRows included.
using FakeFullDesktop = WithDamageRows<WithRemoteSession<WithSecureAttention<FakeDesktop>>>;

}  // namespace desktop
