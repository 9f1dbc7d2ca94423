/*
 * Runs the owner's side of the bridge: start publishes a token and an address in files, and
 * acceptLoop gives each admitted connection a thread that must see the token proved before a
 * session serves it. A session reads one record at a time and dispatches it to the clipboard, the
 * file transport or a console, while its watcher thread restricts files when the desktop goes
 * away. Sessions share the host, the console manager and the timers, so stop joins their threads
 * before it lets the timers go. Replies and unasked records leave through one replyWriter per
 * connection.
 */
#include "internal/agent/userdata_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/token_proof.h"
#include "internal/agent/userdata_auth.h"
#include "internal/consolewindows/proof_quota.h"
#include "internal/agent/userdata_clipboard.h"
#include "internal/agent/userdata_console_switch.h"
#include "internal/agent/userdata_records.h"
#include "internal/agent/userdata_timers.h"
#include "internal/platform/security/security.h"
#include "internal/terminal/utf8.h"
#include "internal/transfer/controller.h"

namespace agent {

namespace {

// What every connection of one helper shares; set once before the accept
// loop starts.
struct shared {
  std::shared_ptr<OwnerHost> host;
  HelperOptions o;
  base::Clock* clock = nullptr;
  std::string token;
  std::string switchPath;
  std::shared_ptr<terminal::Manager> consoles;
  std::unique_ptr<OwnerTimers> timers;  // the Controllers' retries
};

// The connection's write side: one record at a time, each within 3 s. A
// failed write shuts the socket down, which also ends the serving read.
class replyWriter {
 public:
  explicit replyWriter(consolewindows::Conn conn) : conn_(std::move(conn)) {}
  bool write(const Record& r) {
    std::lock_guard l(mu_);
    // A failed write may have left part of a record on the wire, so nothing may follow it. Callers
    // get false at once from then on.
    if (failed_) return false;
    conn_.SetDeadline(kReplyWriteTimeout);
    base::Error err = writeUserData(conn_, r);
    conn_.SetDeadline(std::nullopt);
    if (err) {
      failed_ = true;
      conn_.Shutdown();
    }
    return !err;
  }

 private:
  std::mutex mu_;
  consolewindows::Conn conn_;  // guarded by mu_
  bool failed_ = false;     // guarded by mu_
};

// One broker connection after authentication; everything but the writer
// and the files transport (which the watcher also touches, and which locks
// itself) belongs to the serving thread.
class session {
 public:
  session(shared& s, std::shared_ptr<replyWriter> w) : s_(s), w_(std::move(w)) {}

  void run(consolewindows::Conn& conn) {
    files_ = makeFiles();
    files_->SetRestricted(true);
    std::jthread watcher([this](std::stop_token stop) { watch(stop); });
    for (;;) {
      Record r;
      if (readUserDataBounded(conn, r, kMaxRecordBytes)) break;
      // Sampled once for each record and handed on as v, so the drops, the restriction and the
      // dispatch of one record agree. A desktop that is away costs both transfers their progress.
      bool v = s_.host->Available();
      base::SteadyTime now = s_.clock->Now();
      if (!v) {
        in_.drop();
        out_.drop();
      }
      // Age is looked at only when a record comes in. With a last chunk at 10 s, a record at 15 s
      // still continues the transfer and one at 16 s finds it dropped.
      if (in_.active() && now - in_.last > kClipboardStale) in_.drop();
      if (out_.active() && now - out_.last > kClipboardStale) out_.drop();
      // Worked out anew for each record, which is also what lifts a restriction set by the watcher
      // once the desktop is back.
      files_->SetRestricted(brokerRestricted_ || !v);
      dispatch(r, v, now);
    }
    watcher.request_stop();
    {
      // The lock waits until the watcher is either asleep or yet to test its condition, so the
      // notify cannot fall between the test and the sleep and be lost.
      std::lock_guard l(watchMu_);
      watchCv_.notify_all();
    }
    // The watcher uses files_, so it has to be gone before files_ is closed and reset.
    watcher.join();
    files_->Close();
    if (terminal_) terminal_->Detach();
    terminal_.reset();
    files_.reset();
  }

 private:
  std::unique_ptr<transfer::FileTransport> makeFiles() {
    transfer::ControllerOptions co;
    co.Directory = base::JoinPath({s_.o.downloads, "Tavilo Transfers"});
    co.DisplayDirectory = co.Directory;
    co.RelayedBinary = true;
    co.PickFile = s_.o.pickFile;
    co.PickFiles = s_.o.pickFiles;
    co.After = [timers = s_.timers.get()](std::chrono::nanoseconds d, std::function<void()> fn) {
      return timers->After(d, std::move(fn));
    };
    std::shared_ptr<OwnerHost> host = s_.host;
    std::shared_ptr<replyWriter> w = w_;
    // Holds the host and the writer by shared_ptr and not the session, so a late call finds both
    // alive. Availability is asked at each send, since it may have changed after the record being
    // served was read.
    co.SendJSON = [host, w](const base::Json& m) {
      if (!host->Available() || !m.is_object()) return false;
      Record r;
      r.type = "file-json";
      r.object = m;
      return w->write(r);
    };
    co.SendBinary = [host, w](std::string_view frame) {
      if (!host->Available()) return false;
      Record r;
      r.type = "file-binary";
      r.binary = std::string(frame);
      return w->write(r);
    };
    if (s_.o.makeFiles) return s_.o.makeFiles(std::move(co));
    return std::make_unique<transfer::Controller>(std::move(co));
  }

  // Forces the restriction on within one interval of the owner's desktop
  // going away, also while the broker sends nothing; never lifts it.
  void watch(std::stop_token stop) {
    std::unique_lock l(watchMu_);
    for (;;) {
      s_.clock->WaitUntil(watchCv_, l, s_.clock->Now() + kWatchInterval,
                          [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      l.unlock();
      if (!s_.host->Available()) files_->SetRestricted(true);
      l.lock();
    }
  }

  void reply(Record r, uint64_t id) {
    r.type = "result";
    // The same id lets the broker's callMessage find its waiting slot. dispatch calls this only
    // for a nonzero id, since with 0 no one is waiting.
    r.id = id;
    w_->write(r);
  }

  void dispatch(const Record& r, bool v, base::SteadyTime now) {
    const std::string& t = r.type;
    if (t == "status") {
      Record a;
      a.available = v;
      a.on = s_.consoles->Allowed();
      if (r.id) reply(std::move(a), r.id);
    } else if (t == "file-json") {
      if (r.object) files_->Handle(*r.object);
    } else if (t == "file-binary") {
      files_->HandleBinary(r.binary);
    } else if (t == "file-close") {
      files_->Close();
    } else if (t == "file-restricted") {
      // The broker's wish is kept apart from the desktop's state. If it sends on as false while v
      // is false, files stay restricted, and the next record read with the desktop back lifts
      // that.
      brokerRestricted_ = r.on;
      files_->SetRestricted(r.on || !v);
    } else if (t == "file-binary-enabled") {
      files_->SetBinaryEnabled(r.on);
    } else if (t == "file-protocol-version") {
      if (auto* pv = dynamic_cast<transfer::ProtocolVersioned*>(files_.get())) pv->SetProtocolVersion(r.version);
    } else if (t == "terminal-connect") {
      connectTerminal(r.text);
    } else if (t == "terminal-json") {
      if (terminal_ && r.object) terminal_->Handle(*r.object);
    } else if (t == "terminal-detach") {
      if (terminal_) terminal_->Detach();
      terminal_.reset();
    } else if (t == "terminal-stop") {
      s_.consoles->StopAll();
      if (r.id) reply({}, r.id);
    } else if (t == "terminal-allowed") {
      Record a;
      // Saved before it is applied, so a failed save leaves the consoles' running permission as it
      // was and the answer carries the error.
      if (base::Error err = SaveConsoleSwitch(s_.switchPath, r.on)) {
        a.error = err.Text();
      } else {
        s_.consoles->SetAllowed(r.on);
        a.on = r.on;
      }
      if (r.id) reply(std::move(a), r.id);
    } else if (t == "clipboard-get") {
      if (r.id) reply(clipboardGet(v), r.id);
    } else if (t == "clipboard-set") {
      Record a;
      a.available = v;
      if (!validClipboardText(r.text)) {
        a.error = "clipboard text is too large";
      } else if (!v) {
        a.error = "owner desktop is locked";
      } else if (base::Error err = s_.host->SetClipboard(r.text)) {
        a.error = err.Text();
      }
      if (r.id) reply(std::move(a), r.id);
    } else if (t == "clipboard-serial") {
      Record a;
      a.available = v;
      a.serial = v ? s_.host->ClipboardSerial() : 0;
      if (r.id) reply(std::move(a), r.id);
    } else if (t == "clipboard-data-get") {
      Record a = clipboardDataGet(r, v, now);
      a.available = v;
      a.transfer = r.transfer;
      if (r.id) reply(std::move(a), r.id);
    } else if (t == "clipboard-data-set") {
      Record a;
      a.available = v;
      if (base::Error err = clipboardDataSet(r, v, now)) a.error = err.Text();
      if (r.id) reply(std::move(a), r.id);
    }
    // Any other type is ignored and gets no reply.
  }

  void connectTerminal(const std::string& sessionID) {
    if (terminal_) terminal_->Detach();
    std::shared_ptr<replyWriter> w = w_;
    terminal::ConnectionOptions co;
    co.sessionID = sessionID;
    co.send = [w](const base::Json& m) {
      if (!m.is_object()) return false;
      Record r;
      r.type = "terminal-json";
      r.object = m;
      return w->write(r);
    };
    co.signal = [w](const base::Json& m) {
      if (!m.is_object()) return;
      Record r;
      r.type = "terminal-signal";
      r.object = m;
      w->write(r);
    };
    terminal_ = s_.consoles->Connect(std::move(co));
    terminal_->State();
  }

  Record clipboardGet(bool v) {
    Record a;
    std::optional<std::string> text;
    bool again = false;
    if (v) {
      text = s_.host->Clipboard();
      // Asked again after the read, so text taken while the desktop was going away is not sent;
      // the answer reports this later state and not v.
      again = s_.host->Available();
    }
    a.available = again;
    if (again && text && validClipboardText(*text)) {
      a.text = *text;
    } else {
      a.error = "clipboard text is unavailable";
    }
    return a;
  }

  Record clipboardDataGet(const Record& r, bool v, base::SteadyTime now) {
    Record a;
    auto unavailable = [&] {
      a.error = "clipboard data is unavailable";
      return a;
    };
    if (!v || r.transfer.empty() || r.offset < 0) return unavailable();
    // A new name with offset 0 takes a copy of the clipboard, and later chunks come from that
    // copy, so a change of the clipboard midway cannot mix two items. A new name with another
    // offset continues a transfer that was dropped or never begun, and is refused.
    if (r.transfer != out_.transfer) {
      if (r.offset != 0) return unavailable();
      std::optional<desktop::ClipboardItem> item = s_.host->ClipboardData();
      if (!item) return unavailable();
      std::string bytes(item->Data.begin(), item->Data.end());
      if (bytes.size() > clipboardLimit(item->Type) || (item->Type == "image/png" && bytes.empty()) ||
          (item->Type == "text/plain" && !terminal::ValidUTF8(bytes)) || !s_.host->Available()) {
        return unavailable();
      }
      out_ = clipboardSource{r.transfer, item->Type, std::move(bytes), 0, now};
    }
    // Chunks are handed out strictly in order. A repeat or a skip ends the transfer, and the
    // broker has to begin again with offset 0.
    if (r.offset != out_.next) {
      out_.drop();
      a.error = "invalid clipboard data offset";
      return a;
    }
    size_t from = static_cast<size_t>(r.offset);
    // With a chunk size of 100, 250 bytes are served as 0 to 100, 100 to 200 and 200 to 250, where
    // end meets the size and final is set. Empty text gives from = end = 0, hence one empty final
    // chunk.
    size_t end = std::min(out_.bytes.size(), from + kClipboardChunk);
    a.mime = out_.mime;
    a.total = static_cast<int64_t>(out_.bytes.size());
    a.offset = r.offset;
    a.binary = out_.bytes.substr(from, end - from);
    a.final = end == out_.bytes.size();
    out_.next = static_cast<int64_t>(end);
    out_.last = now;
    if (a.final) out_.drop();
    return a;
  }

  base::Error clipboardDataSet(const Record& r, bool v, base::SteadyTime now) {
    if (!v) return base::Error::New("owner desktop is locked");
    // A different name means the broker has moved on from the older transfer; dropping it lets
    // append start over instead of reporting a changed transfer.
    if (in_.active() && in_.transfer != r.transfer) in_.drop();
    auto done = in_.append(now, r);
    if (!done.ok()) {
      in_.drop();
      return done.error();
    }
    if (!*done) return {};
    // Read before the drop clears it. Empty text never makes in_ active, so its type comes from
    // the record.
    std::string mime = in_.active() ? in_.mime : r.mime;
    in_.drop();
    // The host is asked once more, right before the clipboard changes, because v dates from the
    // moment the record was read.
    if (!s_.host->Available()) return base::Error::New("owner desktop is locked");
    const std::string& bytes = **done;
    if (mime == "text/plain") return s_.host->SetClipboard(bytes);
    return s_.host->SetClipboardData(mime, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  shared& s_;
  std::shared_ptr<replyWriter> w_;
  std::unique_ptr<transfer::FileTransport> files_;  // serving thread; the watcher only restricts it
  std::unique_ptr<terminal::TerminalTransport> terminal_;
  bool brokerRestricted_ = true;
  clipboardAssembly in_;
  clipboardSource out_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
};

// Serves one proven broker connection until it fails.
void serveOwnerData(shared& s, consolewindows::Conn& conn) {
  auto writerConn = conn.Duplicate();
  if (!writerConn.ok()) return;
  session(s, std::make_shared<replyWriter>(std::move(*writerConn))).run(conn);
}

// Removes a file that an earlier helper of this user left at `path`;
// refuses anything else found there.
base::Error removeLeftover(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails the regular file test instead of being
  // followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("%s: %s", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Errorf("%s: left by someone else", path);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errorf("%s: %s", path, std::strerror(errno));
  return {};
}

// A new owner-only file; never follows or reuses what is at `path`.
// Gives a file just made the rules its folder passes on to files, as
// Windows does at creation: the broker, which runs as another account,
// reads it through them.
base::Error inheritFolderRules(int fd, const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Errorf("%s: %s", folder, std::strerror(errno));
  auto rules = platform::security::Default().Dacl(dir);
  ::close(dir);
  if (!rules.ok()) return base::Errorf("%s: %v", folder, rules.error());
  platform::security::Descriptor inherited = platform::security::InheritedByFile(*rules);
  if (!inherited.hasDacl) return {};
  return platform::security::Default().SetDacl(fd, inherited);
}

base::Error writeNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("%s: %s", path, std::strerror(errno));
  // Done while the file is still empty, so the data is not written until the final access rules
  // are in place.
  if (base::Error err = inheritFolderRules(fd, path)) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Errorf("%s: %v", path, err);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept because close and unlink may change errno before the message is made.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Errorf("%s: %s", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Errorf("%s: %s", path, std::strerror(errno));
  return {};
}

class helper {
 public:
  explicit helper(shared s) : s_(std::move(s)) {}

  base::Error start() {
    auto [endpointPath, tokenPath] = userDataPaths(s_.o.environment);
    endpointPath_ = endpointPath;
    tokenPath_ = tokenPath;
    std::string raw(32, '\0');
    RETURN_IF_ERROR(base::RandomBytes({reinterpret_cast<uint8_t*>(raw.data()), raw.size()}));
    s_.token = base::Base64URL(raw);
    ASSIGN_OR_RETURN(listener_, consolewindows::Listen());
    RETURN_IF_ERROR(base::MakeDirs(s_.o.environment.RuntimeDir()));
    RETURN_IF_ERROR(removeLeftover(endpointPath_));
    RETURN_IF_ERROR(removeLeftover(tokenPath_));
    // The token goes first, so whoever finds the new endpoint file finds the matching token beside
    // it. The listener is already open by then, so a connection made at once waits for acceptLoop.
    RETURN_IF_ERROR(writeNew(tokenPath_, s_.token));
    if (base::Error err = writeNew(endpointPath_, listener_.Address())) {
      ::unlink(tokenPath_.c_str());
      return err;
    }
    s_.consoles = terminal::NewManager(s_.o.openConsole ? s_.o.openConsole : terminal::DefaultOpener());
    s_.consoles->SetAllowed(LoadConsoleSwitch(s_.switchPath));
    accept_ = std::jthread([this] { acceptLoop(); });
    return {};
  }

  // The order matters: consoles are disallowed first, then the listener and the open connections
  // are shut down so that blocked calls return, then the threads are joined, and only then do the
  // timers and the two files go.
  void stop() {
    s_.consoles->SetAllowed(false);
    listener_.Shutdown();
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (auto& [id, c] : open_) c->conn.Shutdown();
    }
    if (accept_.joinable()) accept_.join();
    // Threads are taken out under mu_ but joined without it, because a finishing connection needs
    // mu_ to remove itself.
    std::list<std::jthread> threads;
    {
      std::lock_guard l(mu_);
      for (auto& [id, c] : open_) threads.push_back(std::move(c->thread));
      threads.splice(threads.end(), finished_);
    }
    threads.clear();  // joins
    s_.timers.reset();
    ::unlink(endpointPath_.c_str());
    ::unlink(tokenPath_.c_str());
  }

 private:
  struct slot {
    consolewindows::Conn conn;  // the serving thread reads it; Shutdown from stop
    std::jthread thread;
  };

  void acceptLoop() {
    uint64_t next = 0;
    for (;;) {
      auto conn = listener_.Accept();
      if (!conn.ok()) return;
      // Declared before the guard, so it is destroyed after mu_ is released. Its destructor joins
      // the finished threads, and one of them may still be holding mu_ on its way out.
      std::list<std::jthread> done;
      std::lock_guard l(mu_);
      done.swap(finished_);
      // stop may already have walked open_, and would then not shut down a connection added now.
      if (stopping_) return;
      // Any local process may connect: a few per account at a time wait
      // for their proof, on threads of their own, and only proven
      // connections take one of the serving places.
      auto account = conn->PeerUid();
      auto ticket = quota_.Take(account);
      if (!ticket) {
        if (quota_.MayLog(account)) {
          base::Logf("owner helper: too many unproven connections from uid %s",
                     account ? std::to_string(*account) : "unknown");
        }
        continue;  // closes it
      }
      uint64_t id = ++next;
      auto c = std::make_shared<slot>();
      c->conn = std::move(*conn);
      open_[id] = c;
      // The guard is still held during this assignment, so a connection that fails fast cannot
      // look for its own handle before it is stored. The lambda's c keeps the slot alive after it
      // leaves open_.
      c->thread = std::jthread([this, id, c, t = std::move(ticket)]() mutable {
        bool proven = !authenticateBridge(c->conn, s_.token, s_.o.authTimeout);
        // Gives back the account's place among the unproven before serving, which may last long.
        t.reset();
        if (proven && takeServingPlace()) {
          serveOwnerData(s_, c->conn);
          std::lock_guard l(mu_);
          serving_--;
        }
        std::lock_guard l(mu_);
        if (auto it = open_.find(id); it != open_.end()) {
          // A thread cannot join itself, so its handle moves to finished_ for another thread to
          // join; left in the slot, it would be destroyed here.
          finished_.push_back(std::move(it->second->thread));
          open_.erase(it);
        }
      });
    }
  }

  bool takeServingPlace() {
    std::lock_guard l(mu_);
    if (serving_ >= kMaxConnections) return false;
    serving_++;
    return true;
  }

  shared s_;
  std::string endpointPath_, tokenPath_;
  consolewindows::Listener listener_;
  consolewindows::ProofQuota quota_{kProofsPerAccount, kMaxProofs};  // outlives every connection's thread
  std::jthread accept_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<slot>> open_;  // guarded by mu_
  std::list<std::jthread> finished_;                 // guarded by mu_; joined by the accept loop or stop
  size_t serving_ = 0;                               // guarded by mu_; proven connections being served
  bool stopping_ = false;                            // guarded by mu_
};

}  // namespace

base::Result<StopFunc> serveOwnerHelper(std::shared_ptr<OwnerHost> host, HelperOptions options) {
  shared s;
  s.host = std::move(host);
  s.clock = options.clock ? options.clock : &base::RealClock();
  s.switchPath = options.consoleSwitch.empty() ? consoleSwitchPath(options.environment) : options.consoleSwitch;
  s.o = std::move(options);
  s.timers = std::make_unique<OwnerTimers>(*s.clock);
  auto h = std::make_shared<helper>(std::move(s));
  RETURN_IF_ERROR(h->start());
  auto once = std::make_shared<std::once_flag>();
  // Copies of the function share one flag, so stop runs once, and a second caller waits until the
  // first has finished.
  return StopFunc([h, once] { std::call_once(*once, [&] { h->stop(); }); });
}

base::Result<StopFunc> StartOwnerDataHelper(HelperOptions options) {
  auto sid = base::ReadFileNoFollow(ownerSidPath(options.environment), 256);
  if (!sid.ok()) return base::Error::New("Tavilo's owner identity is unavailable");
  platform::identities::Identities& ids =
      options.identities ? *options.identities : platform::identities::Default();
  std::string mine = ids.UserSid();
  // An empty identity is refused on its own, since it would otherwise match an empty file.
  if (mine.empty() || *sid != mine) {
    return base::Error::New("this Windows session is not Tavilo's installed owner");
  }
  return serveOwnerHelper(NewOwnerSession(), std::move(options));
}

}  // namespace agent
