#include "internal/consolewindows/host.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/consolewindows/proof_quota.h"
#include "internal/consolewindows/protocol.h"
#include "internal/desktop/windows.h"

namespace consolewindows {

void StopSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopSignal::Wait(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || done(); });
}

void StopSignal::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

namespace {

constexpr char kNoticeNotVisible[] = "remote-session notice is not visible";
constexpr char kNoticeProblem[] = "The local connection notice is not visible.";
constexpr char kOwnerControlUnavailable[] = "remote-session notice or owner control is unavailable";
constexpr char kNoticeGone[] = "remote-session notice did not remain visible";
constexpr char kNotRevealed[] = "Windows did not reveal the sign-in desktop";
constexpr int64_t kThisSession = -1;  // WTS_CURRENT_SESSION

std::mutex hookMu;
std::function<base::Error()> secureAttentionHook;  // guarded by hookMu

bool servedWithoutNotice(std::string_view method) {
  static const std::set<std::string, std::less<>> kFree = {
      "capabilities", "screen", "displays", "input-desktop", "owner-control", "session-begin", "session-end"};
  return kFree.count(method) > 0;
}

bool validRequest(const Request& r) {
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  return r.Method.size() <= kMaxMethodBytes && r.Code.size() <= kMaxCodeBytes &&
         within(r.X, -kMaxCoordinate, kMaxCoordinate) && within(r.Y, -kMaxCoordinate, kMaxCoordinate) &&
         within(r.Width, 0, kMaxSize) && within(r.Height, 0, kMaxSize) && std::isfinite(r.DeltaX) &&
         std::isfinite(r.DeltaY);
}

// The host record; touched only by the serving thread.
class host {
 public:
  host(const HostOptions& options, base::Clock& clock) : options_(options), clock_(clock) {}

  base::Error start();
  void serveConn(Channel& conn);
  void endNotice();
  void connectionEnded() {
    releaseAll();
    endNotice();
  }
  void closeDesktop();

 private:
  base::Result<std::unique_ptr<desktop::Desktop>> open();
  void sleep(std::chrono::nanoseconds d);
  void releaseAll();
  bool locked() { return !desktop::SessionUnlocked(kThisSession); }
  // Where the lock screen is drawn on the input desktop itself (a screen
  // locker on X), the locked session's own screen is what the viewer sees,
  // and a key press to reveal a sign-in desktop would only type into it.
  bool lockScreenIsInput() { return desktop::LockScreenOnInputDesktop(); }
  void prepare(std::string name, Response& res, bool& answered);
  void handle(const Request& req, Response& res);
  base::Error capturePicture(desktop::PictureChanges& d, Response& res);
  void sessionBegin(Response& res);
  desktop::Capabilities caps();
  base::Error revealSignInDesktop();
  base::Error revealOnce();
  base::Error replaceDesktop();

  const HostOptions& options_;
  base::Clock& clock_;
  std::unique_ptr<desktop::Desktop> desktop_;
  std::string inputDesktop;
  bool noticeShown = false;
  // The notice is shown and the person can see it now: another program may
  // unmap or cover it for a while, and screen and input wait until the
  // notice has put it back.
  bool noticeSeen = false;
  bool sessionActive = false;
  bool ownerControl = false;
  bool unlocked = false;
  base::Error pendingNotice;  // a re-show's failure, reported by the current request
  // The picture the connection's client holds (the last one it was sent),
  // and the one the answer being written carries.
  struct sentPicture {
    uint64_t serial = 0;
    int64_t width = 0, height = 0, stride = 0;
    bool operator==(const sentPicture&) const = default;
  };
  sentPicture sent;
  std::optional<sentPicture> sending;
  // When the last reveal that did not bring the sign-in desktop ended, and
  // its error: a locked desktop's every request would otherwise block here.
  std::optional<base::SteadyTime> revealFailedAt;
  base::Error revealErr;
};

base::Result<std::unique_ptr<desktop::Desktop>> host::open() {
  if (options_.open) return options_.open();
  return desktop::Open("");
}

void host::sleep(std::chrono::nanoseconds d) {
  if (options_.sleep) {
    options_.sleep(d);
    return;
  }
  base::SleepOn(clock_, d);
}

void host::releaseAll() {
  if (desktop_) desktop_->ReleaseAll();
}

void host::closeDesktop() {
  if (desktop_) desktop_->Close();
  desktop_.reset();
}

base::Error host::start() {
  auto name = desktop::AttachInputDesktop();
  if (!name.ok()) return base::Errorf("attach input desktop: %w", name.error());
  ASSIGN_OR_RETURN(desktop_, open());
  inputDesktop = *name;
  return {};
}

void host::endNotice() {
  if (sessionActive && desktop_) (void)desktop_->RestoreSize();
  bool wasActive = sessionActive;
  sessionActive = false;
  ownerControl = false;
  if (noticeShown || wasActive) {
    desktop::HideRemoteNotice();
    noticeShown = false;
  }
}

base::Error host::replaceDesktop() {
  closeDesktop();
  ASSIGN_OR_RETURN(desktop_, open());
  return {};
}

base::Error host::revealOnce() {
  // A key press on the lock screen makes Windows show the sign-in desktop.
  RETURN_IF_ERROR(desktop_->Key("Space", true, {}));
  RETURN_IF_ERROR(desktop_->Key("Space", false, {}));
  const base::SteadyTime until = clock_.Now() + kRevealWait;
  for (;;) {
    auto name = desktop::AttachInputDesktop();
    if (name.ok() && *name != inputDesktop) {
      bool wasVisible = noticeShown && desktop::RemoteNoticeAllowsSharing();
      if (noticeShown) {
        desktop::HideRemoteNotice();
        noticeShown = false;
      }
      RETURN_IF_ERROR(replaceDesktop());
      inputDesktop = *name;
      if (wasVisible) {
        RETURN_IF_ERROR(desktop::ShowRemoteNotice());
        noticeShown = desktop::RemoteNoticeAllowsSharing();
        if (!noticeShown) return base::Error::New(kNoticeGone);
      }
      return {};
    }
    if (clock_.Now() >= until) return base::Error::New(kNotRevealed);
    sleep(kRevealStep);
  }
}

base::Error host::revealSignInDesktop() {
  if (revealFailedAt && clock_.Now() - *revealFailedAt < kRevealEvery) return revealErr;
  base::Error err = revealOnce();
  if (err) {
    revealFailedAt = clock_.Now();
    revealErr = err;
  } else {
    revealFailedAt.reset();
  }
  return err;
}

desktop::Capabilities host::caps() {
  desktop::Capabilities c = desktop_->Capabilities();
  c.Restricted = true;
  if (sessionActive && !noticeSeen) {
    c.Screen = false;
    c.Input = false;
    c.Problem = kNoticeProblem;
  }
  return c;
}

void host::sessionBegin(Response& res) {
  sessionActive = true;
  ownerControl = false;
  if (noticeShown) return;
  if (locked() && inputDesktop == "Default" && !lockScreenIsInput()) {
    if (base::Error err = revealSignInDesktop()) {
      res.Error = err.Text();
      return;
    }
  }
  if (base::Error err = desktop::ShowRemoteNotice()) {
    res.Error = err.Text();
    return;
  }
  noticeShown = desktop::RemoteNoticeAllowsSharing();
  if (!noticeShown) {
    res.Error = kNoticeGone;
    return;
  }
  bool isUnlocked = !locked();
  noticeShown = desktop::SetRemoteNoticeOwnerControl(ownerControl && isUnlocked, !isUnlocked);
  if (!noticeShown) res.Error = kOwnerControlUnavailable;
}

void host::handle(const Request& req, Response& res) {
  if (!desktop_) {
    res.Error = "input desktop is changing";
    res.Transition = true;
    return;
  }
  if (!servedWithoutNotice(req.Method) && !noticeSeen) {
    res.Error = kNoticeNotVisible;
    return;
  }
  if (!validRequest(req)) {
    res.Error = "invalid console-host request";
    return;
  }
  desktop::Desktop& d = *desktop_;
  const std::string& m = req.Method;
  base::Error err;
  if (m == "capabilities") {
    res.Caps = caps();
  } else if (m == "screen") {
    res.Screen = d.Screen();
  } else if (m == "displays") {
    if (auto* sel = dynamic_cast<desktop::DisplaySelection*>(&d)) {
      res.Displays = sel->Displays();
      res.SelectedDisplay = sel->SelectedDisplay();
    }
    if (auto* notice = dynamic_cast<desktop::DisplaySelectionNotice*>(&d)) {
      res.DisplayNotice = notice->DisplayNotice();
    }
  } else if (m == "input-desktop") {
    res.Text = inputDesktop;
  } else if (m == "owner-control") {
    ownerControl = req.OwnerControl;
    if (noticeShown) {
      bool isUnlocked = !locked();
      noticeShown = desktop::SetRemoteNoticeOwnerControl(ownerControl && isUnlocked, !isUnlocked);
      if (!noticeShown) {
        releaseAll();
        res.Error = kOwnerControlUnavailable;
      }
    }
  } else if (m == "session-begin") {
    sessionBegin(res);
  } else if (m == "session-end") {
    endNotice();
  } else if (m == "capture" && dynamic_cast<desktop::PictureChanges*>(&d)) {
    err = capturePicture(*dynamic_cast<desktop::PictureChanges*>(&d), res);
  } else if (m == "capture") {
    auto frame = d.Capture();
    if (!frame.ok()) {
      err = frame.error();
    } else {
      // Sent straight from the desktop's buffer, which stays valid until
      // the next capture on this thread, after the answer is written.
      res.Frame = frame->Pix;
      res.Width = frame->Width;
      res.Height = frame->Height;
      res.Stride = frame->Stride;
    }
  } else if (m == "damage") {
    res.Damage = d.TakeDamage();
  } else if (m == "pointer") {
    if (auto p = d.Pointer()) {
      res.X = p->X;
      res.Y = p->Y;
      res.OK = true;
    }
  } else if (m == "cursor") {
    if (auto c = d.Cursor()) {
      res.Cursor = std::move(*c);
      res.OK = true;
    }
  } else if (m == "move") {
    err = d.MovePointer(static_cast<int>(req.X), static_cast<int>(req.Y));
  } else if (m == "button") {
    // Numbers beyond int are no button, which the desktop ignores.
    int button = req.Button >= INT_MIN && req.Button <= INT_MAX ? static_cast<int>(req.Button) : -1;
    err = d.Button(button, req.Down);
  } else if (m == "scroll") {
    err = d.Scroll(req.DeltaX, req.DeltaY);
  } else if (m == "key") {
    err = d.Key(req.Code, req.Down, req.Modifiers);
  } else if (m == "text") {
    if (req.Text.size() > kMaxTextBytes) {
      res.Error = "typed text is too long";
    } else if (unlocked && inputDesktop == "Default") {
      err = d.TypeText(req.Text);
    } else {
      res.Error = "typed text is unavailable on this desktop";
    }
  } else if (m == "release") {
    d.ReleaseAll();
  } else if (m == "resize") {
    err = d.Resize(static_cast<int>(req.Width), static_cast<int>(req.Height));
  } else if (m == "restore") {
    err = d.RestoreSize();
  } else if (m == "wake") {
    d.WakeScreen();
  } else if (m == "display-select") {
    auto* sel = dynamic_cast<desktop::DisplaySelection*>(&d);
    if (!sel) {
      res.Error = "display selection is unavailable";
    } else if (req.DisplayID < INT_MIN || req.DisplayID > INT_MAX) {
      res.Error = base::Sprintf("display %d is unavailable", req.DisplayID);
    } else {
      err = sel->SelectDisplay(static_cast<int>(req.DisplayID));
    }
  } else if (m == "secure-attention") {
    std::function<base::Error()> hook;
    {
      std::lock_guard lock(hookMu);
      hook = secureAttentionHook;
    }
    if (!hook) {
      res.Error = "secure attention is unavailable";
    } else {
      err = hook();
    }
  } else {
    res.Error = "unknown console-host method";
  }
  if (err) res.Error = err.Text();
}

// Steps before a request is handled: follow the input desktop, keep the
// notice up on it and its state current. `answered` is set when the request
// is answered here.
void host::prepare(std::string name, Response& res, bool& answered) {
  auto transition = [&](const base::Error& err) {
    res.Error = err.Text();
    res.Transition = true;
    answered = true;
  };
  unlocked = desktop::SessionUnlocked(kThisSession);
  if (sessionActive && noticeShown && !unlocked && name == "Default" && desktop_ && !lockScreenIsInput()) {
    if (base::Error err = revealSignInDesktop()) return transition(err);
    name = inputDesktop;
  }
  if (!desktop_ || name != inputDesktop) {
    if (base::Error err = replaceDesktop()) return transition(err);
    inputDesktop = name;
    if (noticeShown) {
      desktop::HideRemoteNotice();
      base::Error shown = desktop::ShowRemoteNotice();
      noticeShown = !shown && desktop::RemoteNoticeAllowsSharing();
      if (!noticeShown) releaseAll();
      pendingNotice = shown;
    }
  }
  if (noticeShown && !desktop::RemoteNoticeAllowsSharing()) {
    // The person closed the notice.
    noticeShown = false;
    releaseAll();
  }
  if (noticeShown) {
    noticeShown = desktop::SetRemoteNoticeOwnerControl(ownerControl && unlocked, !unlocked);
    if (!noticeShown) releaseAll();
  }
  bool seen = noticeShown && desktop::RemoteNoticeSeen();
  if (noticeShown && noticeSeen && !seen) releaseAll();
  noticeSeen = seen;
}

// A peer that closed or went quiet just ends; anything else that ends a
// connection is worth one line.
bool quietEnd(const base::Error& err) {
  return base::Is(err, ErrEOF) || base::Is(err, ErrTimeout) || base::Is(err, ErrClosed);
}

// Only the rows that changed since the picture the client holds are sent;
// the client puts them into its copy.
base::Error host::capturePicture(desktop::PictureChanges& d, Response& res) {
  ASSIGN_OR_RETURN(desktop::ChangedPicture pic, d.CaptureChanges(sent.serial));
  const desktop::FrameView& f = pic.frame;
  res.Frame = f.Pix;
  res.Width = f.Width;
  res.Height = f.Height;
  res.Stride = f.Stride;
  const sentPicture now{pic.serial, f.Width, f.Height, f.Stride};
  if (pic.known && sent.serial != 0 && sentPicture{sent.serial, now.width, now.height, now.stride} == sent) {
    const size_t stride = static_cast<size_t>(f.Stride);
    const size_t from = std::min(f.Pix.size(), static_cast<size_t>(pic.firstRow) * stride);
    const size_t to = std::min(f.Pix.size(), static_cast<size_t>(pic.endRow) * stride);
    res.FramePart = true;
    res.FrameLength = f.Pix.size();
    res.FrameOffset = from;
    res.Frame = f.Pix.subspan(from, to - from);
  }
  sending = pic.serial != 0 ? now : sentPicture{};
  return {};
}

void host::serveConn(Channel& conn) {
  sent = {};
  for (;;) {
    conn.SetDeadline(options_.idleTimeout);
    auto text = ReadRequest(conn);
    if (!text.ok()) {
      if (!quietEnd(text.error())) base::Logf("console host: %v", text.error());
      return;
    }
    // A request that does not decode is not from our client: the
    // connection ends before anything of it is acted on.
    auto req = DecodeRequest(*text);
    if (!req.ok()) {
      base::Logf("console host: %v", req.error());
      return;
    }
    conn.SetDeadline(kWriteTimeout);
    Response res;
    pendingNotice = {};
    bool answered = false;
    auto name = desktop::AttachInputDesktop();
    if (!name.ok()) {
      res.Error = name.error().Text();
      res.Transition = true;
      answered = true;
    } else {
      prepare(*name, res, answered);
    }
    if (!answered) {
      handle(*req, res);
      if (pendingNotice && res.Error.empty()) res.Error = pendingNotice.Text();
    }
    if (WriteResponse(conn, res)) return;
    // A failed capture leaves the client's picture as it was.
    if (sending && res.Error.empty()) sent = *sending;
    sending.reset();
  }
}

// Accepts connections and proves each on a thread of its own; the proven
// ones wait in `proven` for the serving thread.
class admission {
 public:
  admission(Listener& listener, std::string_view token, const HostOptions& options)
      : listener_(listener), token_(token), timeout_(options.proofTimeout), quota_(kProofsPerAccount, kMaxProofs) {
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~admission() {
    listener_.Shutdown();
    if (accept_.joinable()) accept_.join();
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, p] : proving_) {
        p->ch.Shutdown();
        threads.push_back(std::move(p->thread));
      }
      threads.splice(threads.end(), finished_);
    }
    threads.clear();  // joins
  }

  // The next proven connection; none once the listener failed or `stop` closed.
  std::optional<Channel> next(StopSignal& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !proven_.empty() || acceptDone_; });
    if (!acceptDone_ && stop.Closed()) {
      // Stopped while nothing was served: end as a stop during a
      // connection does, with the listener's error.
      listener_.Shutdown();
      cv_.wait(lock, [&] { return acceptDone_; });
    }
    if (acceptDone_) return std::nullopt;
    Channel ch = std::move(proven_.front());
    proven_.pop_front();
    return ch;
  }
  base::Error acceptError() {
    std::lock_guard lock(mu_);
    return acceptErr_;
  }

 private:
  struct proving {
    Channel ch;  // the proving thread's; Shutdown from the destructor
    std::jthread thread;
  };

  void acceptLoop() {
    uint64_t next = 0;
    for (;;) {
      auto accepted = listener_.Accept();
      std::list<std::jthread> done;
      std::lock_guard lock(mu_);
      done.swap(finished_);
      if (!accepted.ok()) {
        acceptErr_ = accepted.error();
        acceptDone_ = true;
        cv_.notify_all();
        return;
      }
      auto account = accepted->PeerUid();
      auto ticket = quota_.Take(account);
      if (!ticket) {
        if (quota_.MayLog(account)) {
          base::Logf("console host: too many unproven connections from uid %s",
                     account ? std::to_string(*account) : "unknown");
        }
        continue;  // closes it
      }
      uint64_t id = ++next;
      auto p = std::make_shared<proving>();
      p->ch = Channel(std::move(*accepted));
      proving_[id] = p;
      p->thread = std::jthread([this, id, p, account, t = std::move(ticket)]() mutable {
        base::Error err = ServerHandshake(p->ch, token_, timeout_);
        t.reset();
        if (err && quota_.MayLog(account)) base::Logf("console host: %v", err);
        std::lock_guard lock(mu_);
        if (!err) {
          if (proven_.size() >= kMaxProven) proven_.pop_front();
          proven_.push_back(std::move(p->ch));
          cv_.notify_all();
        }
        if (auto it = proving_.find(id); it != proving_.end()) {
          finished_.push_back(std::move(it->second->thread));
          proving_.erase(it);
        }
      });
    }
  }

  Listener& listener_;
  const std::string token_;
  const std::chrono::milliseconds timeout_;
  ProofQuota quota_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Channel> proven_;                           // guarded by mu_
  std::map<uint64_t, std::shared_ptr<proving>> proving_;  // guarded by mu_
  std::list<std::jthread> finished_;                     // guarded by mu_; joined by the accept loop or the end
  bool acceptDone_ = false;                              // guarded by mu_
  base::Error acceptErr_;                                // guarded by mu_
  std::jthread accept_;
};

}  // namespace

void SetSecureAttentionHook(std::function<base::Error()> hook) {
  std::lock_guard lock(hookMu);
  secureAttentionHook = std::move(hook);
}

base::Error ServeUntil(Listener& listener, std::string_view token, StopSignal& stop,
                       const HostOptions& options) {
  if (token.empty()) return base::Error::New("empty console-host token");
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  host h(options, clock);
  RETURN_IF_ERROR(h.start());
  base::Error acceptErr;
  {
    admission a(listener, token, options);
    for (;;) {
      auto ch = a.next(stop);
      if (!ch) break;
      std::atomic<bool> ended{false};
      std::jthread watcher([&] {
        stop.Wait([&] { return ended.load(); });
        if (!ended.load()) {
          ch->Shutdown();
          listener.Shutdown();
        }
      });
      h.serveConn(*ch);
      // On every way out: held input released, the notice ended, then the
      // connection closed (after the watcher, which may still touch it).
      h.connectionEnded();
      ended = true;
      stop.Poke();
      watcher.join();
      ch->Close();
    }
    acceptErr = a.acceptError();
  }
  h.endNotice();
  h.closeDesktop();
  return acceptErr;
}

}  // namespace consolewindows
