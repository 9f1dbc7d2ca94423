// The connection notice's shared part: the notice thread and its queue, the
// timer, the visibility rule, the four td_notice_ calls, and the layout and
// painting plans that the backings draw.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/td/notice_window.h"
#include "internal/platform/td/td.h"

namespace td {

// Runs the notice on one thread of its own: callers and window events post messages, and the
// thread takes them one at a time to move, compact, hide or close the bar. td_notice_show starts
// that thread and waits for its report; td_notice_hide asks it to close and joins it. One mutex
// and condition variable carry the queue and the replies, while atomic flags let the queries
// answer without locking. The layout and painting helpers are plain arithmetic on sizes given at
// 96 dpi, which NoticeScale turns into pixels.
int NoticeScale(int v, int dpi) {
  int64_t d = dpi == 0 ? 96 : dpi;
  int64_t p = static_cast<int64_t>(v) * d;
  // Rounds halves away from zero: 13 at 144 dpi is 1872, plus 48 is 1920, giving 20; -13 gives
  // -20.
  int64_t r = (p >= 0 ? p + 48 : p - 48) / 96;
  return static_cast<int>(r);
}

// The bar is placed in screen coordinates, the button relative to the bar. In an area 1920 wide at
// 96 dpi the full bar is 560 wide at x 680, with the button from 452 to 548.
NoticeLayout LayoutNotice(const Rect& area, int dpi, bool compact) {
  auto s = [dpi](int v) { return NoticeScale(v, dpi); };
  int areaWidth = area.right - area.left;
  int m = s(12);
  NoticeLayout l;
  l.width = std::max(1, std::min(s(compact ? 260 : 560), areaWidth - 2 * m));
  l.height = s(compact ? 44 : 54);
  l.x = area.left + (areaWidth - l.width) / 2;
  l.y = area.top + m;
  // A diameter, twice the radius; RoundedRows halves it again.
  l.corner = 2 * s(14);
  int bw = s(compact ? 92 : 96), bh = s(compact ? 28 : 30);
  l.button.left = l.width - bw - s(12);
  l.button.top = (l.height - bh) / 2;
  l.button.right = l.button.left + bw;
  l.button.bottom = l.button.top + bh;
  return l;
}

// Gives each row's first column and the column after its last. Width 10, height 4, corner 4 gives
// (1,9), (0,10), (0,10), (1,9).
std::vector<std::pair<int, int>> RoundedRows(int width, int height, int corner) {
  std::vector<std::pair<int, int>> rows;
  if (width <= 0 || height <= 0) return rows;
  // Limited to half of either side, so the top and bottom arcs can't both claim a row.
  double r = std::min({corner / 2.0, width / 2.0, height / 2.0});
  rows.reserve(height);
  for (int y = 0; y < height; y++) {
    // Measured at the middle of the pixel row, which keeps top and bottom symmetrical.
    double centre = y + 0.5;
    double dy = 0;
    if (centre < r) dy = r - centre;
    if (centre > height - r) dy = centre - (height - r);
    int inset = 0;
    if (dy > 0) inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    inset = std::min(inset, width / 2);
    rows.emplace_back(inset, width - inset);
  }
  return rows;
}

int NoticeFontPixels(int dpi) { return NoticeScale(13, dpi); }

NoticePaint PaintNotice(int w, int h, int dpi, bool compact) {
  auto s = [dpi](int v) { return NoticeScale(v, dpi); };
  NoticePaint p;
  p.shape = {0, 0, w, h};
  p.corner = 2 * s(14);
  p.fill = kNoticeFill;
  p.pen = kNoticePen;
  p.penWidth = std::max(1, s(1));
  p.dot = {s(16), (h - s(8)) / 2, s(24), (h + s(8)) / 2};
  if (compact) {
    // Ends 12 units before the compact button, which starts 104 from the right edge (92 wide plus
    // a margin of 12). The full bar's 120 leaves the same gap before its wider button.
    p.texts.push_back({kNoticeCompactText, {s(34), 0, w - s(116), h}, true, kNoticeTitle});
  } else {
    p.texts.push_back({kNoticeTitleText, {s(34), s(7), w - s(120), s(27)}, true, kNoticeTitle});
    p.texts.push_back({kNoticeSubtitleText, {s(34), s(25), w - s(120), s(47)}, false, kNoticeSubtitle});
  }
  return p;
}

NoticePaint PaintNoticeButton(int w, int h, int dpi, bool pressed) {
  auto s = [dpi](int v) { return NoticeScale(v, dpi); };
  NoticePaint p;
  p.shape = {0, 0, w, h};
  p.corner = 2 * s(8);
  p.fill = pressed ? kNoticeFacePressed : kNoticeFace;
  p.pen = kNoticeButtonPen;
  p.penWidth = std::max(1, s(1));
  p.texts.push_back({kNoticeButtonText, {0, 0, w, h}, true, kNoticeDot, true});
  return p;
}

// Shortens from the end, one UTF-8 character at a time, until the text with an ellipsis fits.
// Calls measure once per step, and gives an empty string when even the ellipsis is too wide.
std::string FitNoticeText(const std::string& text, int width,
                          const std::function<int(const std::string&)>& measure) {
  if (measure(text) <= width) return text;
  static const std::string kEllipsis = "\xE2\x80\xA6";
  size_t end = text.size();
  while (end > 0) {
    // Step back over one UTF-8 sequence, then over trailing spaces.
    do end--;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    // Kept apart from end, so that trimming spaces affects the candidate but not the walk.
    size_t cut = end;
    while (cut > 0 && text[cut - 1] == ' ') cut--;
    std::string candidate = text.substr(0, cut) + kEllipsis;
    if (measure(candidate) <= width) return candidate;
  }
  return measure(kEllipsis) <= width ? kEllipsis : "";
}

namespace {

constexpr std::chrono::milliseconds kReadyWait{5000};
constexpr std::chrono::milliseconds kThreadWait{3000};
constexpr std::chrono::milliseconds kReplyWait{1000};
constexpr std::chrono::milliseconds kCompactAfter{5000};
// Beyond this post refuses a message rather than block the sender.
constexpr size_t kMaxQueued = 64;

// kEvent uses event and value; kOwnerControl uses owner, keep and the serial that post assigns.
struct Message {
  enum Kind { kEvent, kOwnerControl } kind = kEvent;
  NoticeEvent event = NoticeEvent::kWake;
  int value = 0;
  bool owner = false, keep = false;
  uint64_t serial = 0;
};

// The process's one notice. Written by the notice thread before it reports
// ready, or by td_notice_hide once the thread ended; the flags are atomic.
struct Notice {
  std::mutex mu;
  std::condition_variable cv;  // ready, thread end, queue and reply changes
  std::optional<std::thread> thread;  // caller's side only
  bool ready = false;          // guarded by mu
  bool ended = false;          // guarded by mu: the thread finished
  bool running = false;        // guarded by mu: a thread accepts messages
  std::deque<Message> queue;   // guarded by mu
  // Neither this nor answered is reset by td_notice_hide, so an answer to an earlier notice can't
  // pass for one to a later request.
  uint64_t sent = 0;           // guarded by mu: serial of the last owner-control message
  uint64_t answered = 0;       // guarded by mu
  uint32_t threadError = 0;    // written before ready
  std::atomic<bool> visible{false};
  std::atomic<bool> window{false};  // the window exists
  std::atomic<bool> shown{false};   // the window is mapped
  std::atomic<bool> seen{false};    // the window reports the bar can be seen
  std::atomic<bool> owner{false}, keep{false};
};

Notice& notice() {
  static Notice* n = new Notice();  // its thread may outlive static destruction
  return *n;
}

base::Clock& clock() { return State().Clock(); }

// The notice thread's side: the window and what only this thread touches.
class NoticeThread {
 public:
  void Run() {
    Notice& n = notice();
    uint16_t desktop[64];
    uint32_t err = td_attach_input_desktop(desktop, 64);
    if (err == 0) err = open();
    n.threadError = err;
    {
      // Set under the mutex, so td_notice_show can't miss the change between its check and its
      // wait; this also publishes threadError.
      std::lock_guard lock(n.mu);
      n.ready = true;
    }
    n.cv.notify_all();
    if (window_) loop();
    close();
    DetachInputDesktop();
    // Last, after the window and desktop are let go. One lock covers all of it, so no message can
    // be queued once ended is set.
    std::lock_guard lock(n.mu);
    n.running = false;
    n.ended = true;
    n.queue.clear();
    n.cv.notify_all();
  }

 private:
  uint32_t open() {
    uint32_t err = 0;
    window_ = OpenNoticeWindow(&err);
    if (!window_) return err ? err : TD_ERROR_GEN_FAILURE;
    notice().window = true;
    dpi_ = window_->Dpi();
    window_->SetFonts(dpi_);
    if ((err = window_->CreateButton()) != 0) return err;
    layout();
    // What the window system answered to the placement: whether the bar is
    // seen, known before the show reports.
    window_->Pump();
    timer_ = clock().Now() + kCompactAfter;
    notice().visible = true;
    return 0;
  }

  // Runs twice after a normal close, from destroy and again from Run; the second time changes
  // nothing.
  void close() {
    window_.reset();
    Notice& n = notice();
    n.window = false;
    n.shown = false;
    n.seen = false;
  }

  void loop() {
    Notice& n = notice();
    while (window_) {
      window_->Pump();
      if (!window_) break;
      std::optional<Message> m;
      {
        std::unique_lock lock(n.mu);
        auto has = [&] { return !n.queue.empty(); };
        // This wait doesn't watch the window system: a kWake message ends it, so that the loop
        // gets back to Pump. Without a timer it lasts until a message comes.
        if (timer_) {
          clock().WaitUntil(n.cv, lock, *timer_, has);
        } else {
          n.cv.wait(lock, has);
        }
        if (!n.queue.empty()) {
          m = n.queue.front();
          n.queue.pop_front();
        }
      }
      // Fires once, and before the message taken in the same turn, which is then handled with the
      // bar already compact.
      if (timer_ && clock().Now() >= *timer_) {
        timer_.reset();
        compact_ = true;
        rule();
      }
      if (m) handle(*m);
    }
  }

  void handle(const Message& m) {
    Notice& n = notice();
    if (m.kind == Message::kOwnerControl) {
      n.owner = m.owner;
      n.keep = m.keep;
      rule();
      {
        std::lock_guard lock(n.mu);
        // Answered only after rule() ran, so the waiting caller reads the new state of shown.
        n.answered = std::max(n.answered, m.serial);
      }
      n.cv.notify_all();
      return;
    }
    switch (m.event) {
      case NoticeEvent::kWake:
        break;  // the next Pump handles it
      case NoticeEvent::kBarClicked:
      case NoticeEvent::kButtonClicked:
      case NoticeEvent::kClose:
        // Leaves window_ null, which ends the loop; messages still queued are dropped by Run.
        destroy();
        break;
      case NoticeEvent::kDisplayChanged:
        rule();
        break;
      case NoticeEvent::kDpiChanged:
        dpi_ = m.value;
        window_->SetFonts(dpi_);
        rule();
        break;
    }
  }

  void destroy() {
    notice().visible = false;
    close();
  }

  // Hidden only while compact, with the owner in control and nothing asking
  // for the bar to stay.
  void rule() {
    if (!window_) return;
    Notice& n = notice();
    if (compact_ && n.owner && !n.keep) {
      window_->Hide();
      n.shown = false;
    } else {
      // Also brings a hidden bar back, for instance when keep is turned on.
      layout();
    }
  }

  void layout() {
    Rect area;
    // LayoutNotice reads only left, top and right, so the zero bottom doesn't matter.
    if (!window_->WorkArea(area)) area = {0, 0, window_->ScreenWidth(), 0};
    window_->Place(LayoutNotice(area, dpi_, compact_), compact_, dpi_);
    notice().shown = true;
  }

  std::unique_ptr<NoticeWindow> window_;
  int dpi_ = 0;
  // Never goes back to false: a bar shown again after hiding is still the compact one.
  bool compact_ = false;
  std::optional<base::SteadyTime> timer_;
};

// The message's serial (1 for events), or 0 when no thread takes it or the
// queue is full.
uint64_t post(Notice& n, Message m) {
  {
    std::lock_guard lock(n.mu);
    if (!n.running) return 0;
    // One queued wake is enough, as a single Pump follows it; a burst of them would otherwise fill
    // the queue.
    if (m.kind == Message::kEvent && m.event == NoticeEvent::kWake) {
      for (const Message& q : n.queue) {
        if (q.kind == Message::kEvent && q.event == NoticeEvent::kWake) return 1;
      }
    }
    if (n.queue.size() >= kMaxQueued) return 0;
    // Numbered under the same lock as the push, so serials follow queue order.
    m.serial = m.kind == Message::kOwnerControl ? ++n.sent : 1;
    n.queue.push_back(m);
  }
  // All, because callers waiting for ready, the end or a reply share this variable with the
  // thread.
  n.cv.notify_all();
  return m.serial;
}

}  // namespace

void SetNoticeSeen(bool seen) { notice().seen = seen; }

// The event is dropped silently when post refuses it. Only kDpiChanged uses value.
void PostNoticeEvent(NoticeEvent event, int value) {
  Message m;
  m.event = event;
  m.value = value;
  post(notice(), m);
}

}  // namespace td

extern "C" {

// Does no harm without a notice. If the thread fails to end within three seconds, it is left in
// place with its state, and a later call can try again.
void td_notice_hide(void) {
  td::Notice& n = td::notice();
  n.visible = false;
  td::Message close;
  close.event = td::NoticeEvent::kClose;
  td::post(n, close);
  if (n.thread) {
    std::unique_lock lock(n.mu);
    bool ended = td::clock().WaitUntil(n.cv, lock, td::clock().Now() + td::kThreadWait,
                                       [&] { return n.ended; });
    if (!ended) return;
    lock.unlock();
    n.thread->join();
    n.thread.reset();
  }
  // Reached only with no thread left, so everything here can be cleared for the next show.
  std::lock_guard lock(n.mu);
  n.ready = n.ended = n.running = false;
  n.queue.clear();
  n.threadError = 0;
  n.owner = n.keep = false;
  n.window = n.shown = n.seen = false;
}

uint32_t td_notice_show(void) {
  td_notice_hide();
  td::Notice& n = td::notice();
  // The old thread outlasted the wait in td_notice_hide, and a second one would share its state.
  if (n.thread) return TD_ERROR_BUSY;
  {
    // Set before the thread starts, so events posted while the window is being opened are queued,
    // not refused.
    std::lock_guard lock(n.mu);
    n.running = true;
  }
  n.thread.emplace([] { td::NoticeThread().Run(); });
  std::unique_lock lock(n.mu);
  td::clock().WaitUntil(n.cv, lock, td::clock().Now() + td::kReadyWait, [&] { return n.ready; });
  if (n.visible && n.window && n.shown) return 0;
  if (!n.ready) return TD_ERROR_TIMEOUT;
  // Ready without an error but not showing, as when the bar was clicked away at once, also counts
  // as a timeout.
  return n.threadError ? n.threadError : TD_ERROR_TIMEOUT;
}

// A bar hidden because the owner is in control still counts as visible; the flag means the notice
// is alive and in the state asked for.
int32_t td_notice_visible(void) {
  td::Notice& n = td::notice();
  if (!n.visible || !n.window) return 0;
  return n.shown || (n.owner && !n.keep) ? 1 : 0;
}

int32_t td_notice_seen(void) {
  td::Notice& n = td::notice();
  if (!td_notice_visible()) return 0;
  if (!n.shown) return 1;  // hidden for the owner on purpose
  return n.seen ? 1 : 0;
}

// Returns what td_notice_visible says once the thread has applied the change, and 0 if there is no
// window. Repeating the current values sends no message.
int32_t td_notice_owner_control(int32_t owner_control, int32_t keep_visible) {
  td::Notice& n = td::notice();
  if (!n.window) return 0;
  bool owner = owner_control != 0, keep = keep_visible != 0;
  if (owner == n.owner && keep == n.keep) return td_notice_visible();
  td::Message m;
  m.kind = td::Message::kOwnerControl;
  m.owner = owner;
  m.keep = keep;
  if (uint64_t serial = td::post(n, m)) {
    std::unique_lock lock(n.mu);
    bool answered = td::clock().WaitUntil(n.cv, lock, td::clock().Now() + td::kReplyWait,
                                          [&] { return n.answered >= serial || n.ended; });
    if (answered && n.answered >= serial) {
      lock.unlock();
      return td_notice_visible();
    }
  }
  // No answer, so the notice can't be vouched for: it reports not visible from here on, until a
  // new td_notice_show.
  n.visible = false;
  return 0;
}

}  // extern "C"
