/*
 * Implements a desktop whose answers are set by a test and whose actions are kept as text lines.
 * Each desktop operation first goes through enter, which counts it and runs the hook, and then
 * takes mu_ to touch the shared state. Acting operations record their line before looking up a
 * scripted error, so failed attempts are listed too. Capture hands out views into two alternating
 * buffers, and the next Capture or damage call overwrites the one handed out last. The setters and
 * observers skip enter, so they are neither counted nor seen by the hook.
 */
#include "internal/desktop/fake_desktop.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"

namespace desktop {

namespace {

constexpr uint8_t kPoison = 0xDD;

// Builds the suffix of a key line. Present with Ctrl and Alt gives " mods=ctrl+alt", and Present
// with no flag gives " mods=none", which differs from no modifiers being sent. NumLock is
// independent of Present and adds nothing when unset.
std::string modifiersText(const Modifiers& m) {
  std::string out;
  if (m.Present) {
    std::string flags;
    auto add = [&](bool on, const char* name) {
      if (!on) return;
      if (!flags.empty()) flags += '+';
      flags += name;
    };
    add(m.Ctrl, "ctrl");
    add(m.Alt, "alt");
    add(m.Shift, "shift");
    add(m.Meta, "meta");
    out += " mods=" + (flags.empty() ? std::string("none") : flags);
  }
  if (m.NumLock) out += *m.NumLock ? " numlock=on" : " numlock=off";
  return out;
}

}  // namespace

// selected_ starts as a copy of the one listed display, so the first displays() call finds its ID
// and raises no notice. The type is written desktop::Screen because the method Screen hides the
// plain name inside the class.
FakeDesktopBase::FakeDesktopBase() {
  caps_.Screen = caps_.Input = caps_.TypesText = true;
  caps_.Session = "fake";
  caps_.Server = "fake capture";
  screen_ = desktop::Screen{1280, 720, "Fake display", false, 1};
  Display d;
  d.ID = 1;
  d.Name = "Fake display";
  d.Width = 1280;
  d.Height = 720;
  d.Scale = 1;
  d.IsMain = true;
  displays_ = {d};
  selected_ = d;
}

// Must be called before mu_ is taken: it locks mu_ itself, and std::mutex is not recursive. The
// hook is copied under the lock and run after it is released, so it may call back into the fake or
// replace itself. The count is raised first, so the hook already sees the current call in Count.
void FakeDesktopBase::enter(std::string_view operation) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    counts_[std::string(operation)]++;
    hook = hook_;
  }
  if (hook) hook(operation);
}

// An operation without a scripted error yields an empty Error, which tests false. The map's
// transparent comparator lets the string_view be looked up without building a string.
base::Error FakeDesktopBase::failure(std::string_view operation) const {
  auto it = errors_.find(operation);
  return it == errors_.end() ? base::Error() : it->second;
}

void FakeDesktopBase::record(std::string line) { calls_.push_back(std::move(line)); }

double FakeDesktopBase::nextDamage() {
  if (damage_.empty()) return idleDamage_;
  double d = damage_.front();
  damage_.pop_front();
  return d;
}

// Overwrites the whole buffer behind the frame handed out last. Before the first Capture the
// buffer is empty and this does nothing.
void FakeDesktopBase::poisonFrame() {
  std::vector<uint8_t>& f = frames_[current_];
  std::fill(f.begin(), f.end(), kPoison);
}

void FakeDesktopBase::releaseAllLocked() {
  heldKeys_ = 0;
  record("release-all");
}

// A display with no width still becomes the selection, but the screen keeps its former size, name
// and scale. A display scale below 1 is raised to 1 for the screen.
void FakeDesktopBase::selectLocked(const Display& d) {
  selected_ = d;
  if (d.Width > 0) {
    screen_.Width = d.Width;
    screen_.Height = d.Height;
    screen_.Name = d.Name;
    screen_.Scale = std::max(d.Scale, 1);
  }
}

base::Error FakeDesktopBase::Button(int button, bool down) {
  enter("Button");
  std::lock_guard lock(mu_);
  record(base::Sprintf("button %d %s", button, down ? "down" : "up"));
  return failure("Button");
}

// After Close the scripted capabilities are hidden, and a default value with Session "none" is
// returned instead.
desktop::Capabilities FakeDesktopBase::Capabilities() {
  enter("Capabilities");
  std::lock_guard lock(mu_);
  if (closed_) {
    desktop::Capabilities none;
    none.Session = "none";
    return none;
  }
  return caps_;
}

base::Result<Frame> FakeDesktopBase::Capture() {
  enter("Capture");
  std::lock_guard lock(mu_);
  return captureLocked();
}

// Calls captureLocked rather than Capture, which would lock mu_ a second time. An error is
// therefore scripted under "Capture", while the call is counted under "CaptureView". The view
// shares the frame's buffer and is overwritten at the same moments.
base::Result<FrameView> FakeDesktopBase::captureView() {
  enter("CaptureView");
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Frame f, captureLocked());
  return FrameView{f.Pix, f.Width, f.Height, f.Stride};
}

base::Result<Frame> FakeDesktopBase::captureLocked() {
  if (closed_) return base::Error::New("desktop closed");
  if (base::Error err = failure("Capture")) return err;
  if (picture_.empty()) return base::Error::New("capture: no image yet");
  // Poison before switching: the old frame's buffer is spoiled while the new picture goes into the
  // other one. Swapping the two steps would spoil the wrong buffer and leave the old frame looking
  // valid.
  poisonFrame();
  current_ ^= 1;
  std::vector<uint8_t>& f = frames_[current_];
  // The buffer grows but does not shrink, so it can be longer than the picture. The returned span
  // is cut to the picture's size for that reason.
  if (f.size() < picture_.size()) f.resize(picture_.size());
  std::memcpy(f.data(), picture_.data(), picture_.size());
  return Frame{std::span<uint8_t>(f.data(), picture_.size()), pictureWidth_, pictureHeight_,
               pictureWidth_ * 4};
}

std::optional<std::string> FakeDesktopBase::Clipboard(std::chrono::milliseconds) {
  enter("Clipboard");
  std::lock_guard lock(mu_);
  return clipboardText_;
}

uint64_t FakeDesktopBase::ClipboardSerial() {
  enter("ClipboardSerial");
  std::lock_guard lock(mu_);
  return serial_;
}

void FakeDesktopBase::Close() {
  enter("Close");
  std::lock_guard lock(mu_);
  // A second Close is still counted and reaches the hook, but adds no lines. The first one lists
  // "release-all" and then "close".
  if (closed_) return;
  releaseAllLocked();
  closed_ = true;
  record("close");
}

std::optional<desktop::Cursor> FakeDesktopBase::Cursor() {
  enter("Cursor");
  std::lock_guard lock(mu_);
  return cursor_;
}

base::Error FakeDesktopBase::Key(std::string_view code, bool down, const Modifiers& modifiers) {
  enter("Key");
  std::lock_guard lock(mu_);
  record(base::Sprintf("key %s %s", code, down ? "down" : "up") + modifiersText(modifiers));
  return failure("Key");
}

base::Error FakeDesktopBase::MovePointer(int x, int y) {
  enter("MovePointer");
  std::lock_guard lock(mu_);
  record(base::Sprintf("move %d %d", x, y));
  // On a scripted error the pointer stays where it was, though the attempt is already listed.
  if (base::Error err = failure("MovePointer")) return err;
  pointer_ = Point{x, y};
  return base::Error();
}

std::optional<Point> FakeDesktopBase::Pointer() {
  enter("Pointer");
  std::lock_guard lock(mu_);
  return pointer_;
}

void FakeDesktopBase::ReleaseAll() {
  enter("ReleaseAll");
  std::lock_guard lock(mu_);
  releaseAllLocked();
}

base::Error FakeDesktopBase::Resize(int width, int height) {
  enter("Resize");
  std::lock_guard lock(mu_);
  record(base::Sprintf("resize %dx%d", width, height));
  if (base::Error err = failure("Resize")) return err;
  screen_.Width = width;
  screen_.Height = height;
  screen_.Resized = true;
  return base::Error();
}

// Goes back to the selected display's size, but only after a Resize. With the default display,
// Resize to 800x600 and then RestoreSize gives 1280x720 again. If the selection has no width, the
// size stays and just the Resized flag is cleared.
base::Error FakeDesktopBase::RestoreSize() {
  enter("RestoreSize");
  std::lock_guard lock(mu_);
  record("restore-size");
  if (base::Error err = failure("RestoreSize")) return err;
  if (screen_.Resized && selected_.Width > 0) {
    screen_.Width = selected_.Width;
    screen_.Height = selected_.Height;
  }
  screen_.Resized = false;
  return base::Error();
}

desktop::Screen FakeDesktopBase::Screen() {
  enter("Screen");
  std::lock_guard lock(mu_);
  return screen_;
}

base::Error FakeDesktopBase::Scroll(double dx, double dy) {
  enter("Scroll");
  std::lock_guard lock(mu_);
  record(base::Sprintf("scroll %v %v", dx, dy));
  return failure("Scroll");
}

base::Error FakeDesktopBase::SetClipboard(std::string_view text) {
  enter("SetClipboard");
  std::lock_guard lock(mu_);
  record(base::Sprintf("set-clipboard %s", text));
  if (base::Error err = failure("SetClipboard")) return err;
  // Our own change: the text is readable, the serial stays.
  storedText_ = std::string(text);
  clipboardText_ = storedText_;
  clipboardItem_.reset();
  return base::Error();
}

// Spoils the last frame even when closed. Once closed it returns 0 and leaves queued values in
// place.
double FakeDesktopBase::TakeDamage() {
  enter("TakeDamage");
  std::lock_guard lock(mu_);
  poisonFrame();
  if (closed_) return 0;
  return nextDamage();
}

base::Error FakeDesktopBase::TypeText(std::string_view text) {
  enter("TypeText");
  std::lock_guard lock(mu_);
  record(base::Sprintf("text %s", text));
  return failure("TypeText");
}

void FakeDesktopBase::WakeScreen() {
  enter("WakeScreen");
  std::lock_guard lock(mu_);
  record("wake");
}

// Listing also brings the selection up to date. If the selected ID is still listed, its entry is
// applied again, so a changed size or name reaches the screen. Otherwise the main display takes
// over, the notice is set and a "release-all" line is added.
std::vector<Display> FakeDesktopBase::displays() {
  enter("Displays");
  std::lock_guard lock(mu_);
  auto it = std::find_if(displays_.begin(), displays_.end(),
                         [&](const Display& d) { return d.ID == selected_.ID; });
  if (it != displays_.end()) {
    selectLocked(*it);
  } else {
    selectLocked(mainDisplay(displays_));
    notice_ = "display-disconnected";
    releaseAllLocked();
  }
  return displays_;
}

// A failed selection, scripted or for an unlisted ID, leaves the selection and the notice as they
// were. Success clears the notice, which otherwise stays through repeated reads.
base::Error FakeDesktopBase::selectDisplay(int id) {
  enter("SelectDisplay");
  std::lock_guard lock(mu_);
  record(base::Sprintf("select-display %d", id));
  if (base::Error err = failure("SelectDisplay")) return err;
  auto it = std::find_if(displays_.begin(), displays_.end(),
                         [&](const Display& d) { return d.ID == id; });
  if (it == displays_.end()) return base::Errorf("display %d is unavailable", id);
  selectLocked(*it);
  notice_.clear();
  return base::Error();
}

Display FakeDesktopBase::selectedDisplay() {
  enter("SelectedDisplay");
  std::lock_guard lock(mu_);
  return selected_;
}

std::string FakeDesktopBase::displayNotice() {
  enter("DisplayNotice");
  std::lock_guard lock(mu_);
  return notice_;
}

// Draws from the same queue as TakeDamage, so a value taken by one is gone for the other. The
// scripted rows are not used up and come back with each call, even after Close, when the fraction
// is 0.
DamageRowsResult FakeDesktopBase::takeDamageRows() {
  enter("TakeDamageRows");
  std::lock_guard lock(mu_);
  poisonFrame();
  DamageRowsResult r = rows_;
  r.Fraction = closed_ ? 0 : nextDamage();
  return r;
}

base::Error FakeDesktopBase::beginRemoteSession() {
  enter("BeginRemoteSession");
  std::lock_guard lock(mu_);
  record("begin-session");
  return failure("BeginRemoteSession");
}

void FakeDesktopBase::endRemoteSession() {
  enter("EndRemoteSession");
  std::lock_guard lock(mu_);
  record("end-session");
}

base::Error FakeDesktopBase::secureAttention() {
  enter("SecureAttention");
  std::lock_guard lock(mu_);
  record("secure-attention");
  return failure("SecureAttention");
}

std::optional<ClipboardItem> FakeDesktopBase::clipboardData() {
  enter("ClipboardData");
  std::lock_guard lock(mu_);
  return clipboardItem_;
}

// Plain text takes the same path as SetClipboard and drops any typed item. Of the other types just
// image/png is stored; the rest return ErrClipboardFormatUnavailable after being recorded. The
// serial stays, as this is not a peer's copy.
base::Error FakeDesktopBase::setClipboardData(std::string_view type, std::span<const uint8_t> data) {
  enter("SetClipboardData");
  std::lock_guard lock(mu_);
  record(base::Sprintf("set-clipboard-data %s %d", type, data.size()));
  if (base::Error err = failure("SetClipboardData")) return err;
  if (type == "text/plain") {
    storedText_.assign(data.begin(), data.end());
    clipboardText_ = storedText_;
    clipboardItem_.reset();
    return base::Error();
  }
  if (type != "image/png") return ErrClipboardFormatUnavailable;
  clipboardItem_ = ClipboardItem{std::string(type), {data.begin(), data.end()}};
  return base::Error();
}

void FakeDesktopBase::SetCapabilities(const desktop::Capabilities& caps) {
  std::lock_guard lock(mu_);
  caps_ = caps;
}

void FakeDesktopBase::SetScreen(const desktop::Screen& screen) {
  std::lock_guard lock(mu_);
  screen_ = screen;
}

void FakeDesktopBase::PushDamage(double damage) {
  std::lock_guard lock(mu_);
  damage_.push_back(damage);
}

void FakeDesktopBase::SetIdleDamage(double damage) {
  std::lock_guard lock(mu_);
  idleDamage_ = damage;
}

void FakeDesktopBase::SetDamageRows(int firstRow, int endRow, bool known) {
  std::lock_guard lock(mu_);
  rows_.FirstRow = firstRow;
  rows_.EndRow = endRow;
  rows_.RowsKnown = known;
}

// Fills the picture byte by byte from the lowest: 0x80112233 becomes 33 22 11 80. It takes no lock
// because the overload it ends in does. Negative sides count as 0, since converting them to size_t
// would ask for a huge buffer.
void FakeDesktopBase::SetPicture(int width, int height, uint32_t argb) {
  std::vector<uint8_t> bgra(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = argb & 0xFF;
    bgra[i + 1] = (argb >> 8) & 0xFF;
    bgra[i + 2] = (argb >> 16) & 0xFF;
    bgra[i + 3] = argb >> 24;
  }
  SetPicture(width, height, std::move(bgra));
}

void FakeDesktopBase::SetPicture(int width, int height, std::vector<uint8_t> bgra) {
  std::lock_guard lock(mu_);
  pictureWidth_ = width;
  pictureHeight_ = height;
  picture_ = std::move(bgra);
  // Forces the length to match the stated size, cutting extra bytes or padding with zeros, so the
  // frame's stride and height stay within the data. 64x32 gives 8192 bytes. A zero or negative
  // side leaves the picture empty, and Capture then reports no image.
  picture_.resize(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4);
}

void FakeDesktopBase::ClearPicture() {
  std::lock_guard lock(mu_);
  picture_.clear();
  pictureWidth_ = pictureHeight_ = 0;
}

void FakeDesktopBase::SetCursor(std::optional<desktop::Cursor> cursor) {
  std::lock_guard lock(mu_);
  cursor_ = std::move(cursor);
}

void FakeDesktopBase::SetPointer(std::optional<Point> pointer) {
  std::lock_guard lock(mu_);
  pointer_ = pointer;
}

void FakeDesktopBase::PeerCopiesText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  clipboardText_ = std::move(text);
  clipboardItem_.reset();
  serial_++;
}

// Typed content replaces the text, as PeerCopiesText replaces typed content. An empty item clears
// both, and the serial still goes up.
void FakeDesktopBase::PeerCopiesData(std::optional<ClipboardItem> item) {
  std::lock_guard lock(mu_);
  clipboardItem_ = std::move(item);
  clipboardText_.reset();
  serial_++;
}

// Changes the list alone. SelectedDisplay and Screen keep giving the old display until displays()
// or selectDisplay() runs.
void FakeDesktopBase::SetDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
}

void FakeDesktopBase::SetError(std::string_view operation, base::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    errors_[std::string(operation)] = err;
  } else {
    errors_.erase(std::string(operation));
  }
}

void FakeDesktopBase::SetHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeDesktopBase::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Returns the lines and empties the list in one locked step, so a test can check one stage at a
// time without losing a line recorded by another thread. Counts are not reset.
std::vector<std::string> FakeDesktopBase::TakeCalls() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

int FakeDesktopBase::Count(std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(operation);
  return it == counts_.end() ? 0 : it->second;
}

std::string FakeDesktopBase::StoredClipboardText() const {
  std::lock_guard lock(mu_);
  return storedText_;
}

bool FakeDesktopBase::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace desktop
