#include "internal/terminal/manager.h"

#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/terminal/shell.h"
#include "internal/terminal/utf8.h"

namespace terminal {
namespace {

constexpr size_t kMaxInput = 4096;
// A longer id names no console; it is not echoed back.
constexpr size_t kMaxEchoedID = 64;

std::string newID() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += base::Sprintf("%02x", b[i]);
  }
  return s;
}

struct Size {
  int cols, rows;
};

std::optional<Size> readSize(const base::Json& m) {
  auto c = base::GetInteger(m, "cols", 2, 1000);
  auto r = base::GetInteger(m, "rows", 1, 1000);
  if (!c || !r) return std::nullopt;
  return Size{int(*c), int(*r)};
}

class Table;

class Connection : public TerminalTransport {
 public:
  Connection(std::shared_ptr<Table> t, ConnectionOptions o);
  ~Connection() override { Detach(); }
  void Detach() override;
  void Handle(const base::Json& message) override;
  void State() override;

 private:
  void fail(const std::string& text, const std::string& id = "");
  void audit(const char* type, const std::string& shellID);
  void open(const base::Json& m);

  std::shared_ptr<Table> t_;
  std::shared_ptr<Attachment> a_;
};

class Table : public Manager, public std::enable_shared_from_this<Table> {
 public:
  explicit Table(Opener open) : open_(std::move(open)) {
    closer_ = std::jthread([this] { closeLoop(); });
  }
  ~Table() override {
    std::vector<std::shared_ptr<Shell>> all;
    {
      std::lock_guard l(mu);
      for (auto& [id, s] : shells) all.push_back(s);
      shells.clear();
    }
    closeLater(std::move(all));
    {
      std::lock_guard c(closeMu_);
      stopping_ = true;
    }
    closeReady_.notify_all();
    closer_.join();
  }

  bool Allowed() override {
    std::lock_guard l(mu);
    return allowed;
  }
  void SetAllowed(bool on) override {
    {
      std::lock_guard l(mu);
      allowed = on;
    }
    if (!on) StopAll();
  }
  void StopAll() override {
    std::vector<std::shared_ptr<Shell>> all;
    {
      std::lock_guard l(mu);
      for (auto& [id, s] : shells) all.push_back(s);
      shells.clear();
    }
    closeLater(std::move(all));
  }
  void Close() override { SetAllowed(false); }
  std::unique_ptr<TerminalTransport> Connect(ConnectionOptions options) override {
    return std::make_unique<Connection>(shared_from_this(), std::move(options));
  }

  // Hands consoles already out of the table to the closing thread.
  void closeLater(std::vector<std::shared_ptr<Shell>> batch) {
    if (batch.empty()) return;
    {
      std::lock_guard c(closeMu_);
      toClose_.push_back(std::move(batch));
    }
    closeReady_.notify_all();
  }

  // The reader of a console whose output ended.
  void ended(Shell* s) {
    std::shared_ptr<Shell> found;
    {
      std::lock_guard l(mu);
      auto it = shells.find(s->id);
      if (it != shells.end() && it->second.get() == s) {
        found = it->second;
        shells.erase(it);
      }
    }
    if (found) closeLater({found});
  }

  std::shared_ptr<Shell> find(const std::string& id) {
    std::lock_guard l(mu);
    auto it = shells.find(id);
    return it == shells.end() ? nullptr : it->second;
  }

  Opener open_;
  std::mutex mu;
  bool allowed = false;                                  // guarded by mu
  std::map<std::string, std::shared_ptr<Shell>> shells;  // guarded by mu; sorted by id

 private:
  // Closes each batch's consoles side by side, so one shell that ignores
  // the hang-up delays no other, then joins their threads.
  void closeLoop() {
    for (;;) {
      std::vector<std::shared_ptr<Shell>> batch;
      {
        std::unique_lock c(closeMu_);
        closeReady_.wait(c, [&] { return !toClose_.empty() || stopping_; });
        if (toClose_.empty()) return;
        batch = std::move(toClose_.front());
        toClose_.pop_front();
      }
      std::vector<std::jthread> closing;
      for (auto& s : batch) closing.emplace_back([s] { s->Close(); });
      closing.clear();  // joins
      for (auto& s : batch) s->Join();
    }
  }

  std::mutex closeMu_;
  std::condition_variable closeReady_;
  std::deque<std::vector<std::shared_ptr<Shell>>> toClose_;  // guarded by closeMu_
  bool stopping_ = false;                                   // guarded by closeMu_
  std::jthread closer_;
};

Connection::Connection(std::shared_ptr<Table> t, ConnectionOptions o) : t_(std::move(t)) {
  a_ = std::make_shared<Attachment>();
  a_->sessionID = std::move(o.sessionID);
  a_->send = std::move(o.send);
  a_->signal = std::move(o.signal);
  a_->busy = std::move(o.busy);
}

void Connection::Detach() {
  if (a_->gone.exchange(true)) return;
  std::vector<std::shared_ptr<Shell>> all;
  {
    std::lock_guard l(t_->mu);
    for (auto& [id, s] : t_->shells) all.push_back(s);
  }
  for (auto& s : all) s->Detach(a_);
}

void Connection::fail(const std::string& text, const std::string& id) {
  base::Json m = {{"type", "terminal.error"}, {"message", text}};
  if (!id.empty()) m["id"] = id;
  a_->send(m);
}

void Connection::audit(const char* type, const std::string& shellID) {
  if (a_->signal) a_->signal({{"type", type}, {"shellID", shellID}, {"sessionID", a_->sessionID}});
}

void Connection::State() {
  base::Json list = base::Json::array();
  bool allowed;
  {
    std::lock_guard l(t_->mu);
    allowed = t_->allowed;
    for (auto& [id, s] : t_->shells) list.push_back({{"id", id}, {"cols", s->cols}, {"rows", s->rows}});
  }
  a_->send({{"type", "terminal.state"}, {"allowed", allowed}, {"shells", std::move(list)}});
}

void Connection::open(const base::Json& m) {
  {
    std::lock_guard l(t_->mu);
    if (t_->shells.size() >= kMaxConsoles) return fail("This computer already has eight open terminals.");
  }
  std::optional<Size> size = readSize(m);
  if (!size) return fail("Invalid terminal size.");
  auto p = t_->open_(size->cols, size->rows);
  if (!p.ok()) return fail("Could not start the terminal.");
  auto s = std::make_shared<Shell>(newID(), size->cols, size->rows, std::move(*p), t_->mu,
                                   [t = t_.get()](Shell* ended) { t->ended(ended); });
  {
    std::unique_lock l(t_->mu);
    if (!t_->allowed || t_->shells.size() >= kMaxConsoles) {
      bool allowed = t_->allowed;
      l.unlock();
      t_->closeLater({s});
      return fail(allowed ? "This computer already has eight open terminals." : "Terminal access is off.");
    }
    t_->shells[s->id] = s;
  }
  s->Start(a_);
  audit("terminal.opened", s->id);
}

void Connection::Handle(const base::Json& m) {
  std::string type = base::GetString(m, "type").value_or("");
  std::string id = base::GetString(m, "id").value_or("");
  if (id.size() > kMaxEchoedID) id.clear();
  if (!t_->Allowed()) return fail("Terminal access is off.", id);
  if (type == "terminal.list") return State();
  if (type == "terminal.open") return open(m);
  if (type == "terminal.close") {
    std::shared_ptr<Shell> s;
    {
      std::lock_guard l(t_->mu);
      auto it = t_->shells.find(id);
      if (it != t_->shells.end()) {
        s = it->second;
        t_->shells.erase(it);
      }
    }
    if (!s) return fail("Terminal not found.", id);
    // False positive: GCC 12 misreads freeing the one-shell vector made here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    return t_->closeLater({s});
#pragma GCC diagnostic pop
  }
  if (type == "terminal.input") {
    std::shared_ptr<Shell> s = t_->find(id);
    auto data = base::GetString(m, "data");
    if (!s || !data || data->size() > kMaxInput || !ValidUTF8(*data)) return fail("Invalid terminal input.", id);
    if (!s->QueueInput(std::move(*data))) return fail("Terminal input is congested.", id);
    return;
  }
  if (type == "terminal.attach") {
    std::shared_ptr<Shell> s = t_->find(id);
    if (!s || !s->Attach(a_)) return fail("Terminal not found.", id);
    return audit("terminal.reattached", id);
  }
  if (type == "terminal.resize") {
    std::optional<Size> size = readSize(m);
    std::shared_ptr<Shell> s = t_->find(id);
    if (!s || !size) return fail("Invalid terminal size.", id);
    if (s->Resize(size->cols, size->rows)) return fail("Could not resize the terminal.", id);
    std::lock_guard l(t_->mu);
    auto it = t_->shells.find(id);
    if (it != t_->shells.end() && it->second == s) {
      s->cols = size->cols;
      s->rows = size->rows;
    }
    return;
  }
  fail("Unknown terminal command.", id);
}

}  // namespace

Opener DefaultOpener() {
  return [](int cols, int rows) { return platform::console::OpenProcess(cols, rows); };
}

std::shared_ptr<Manager> NewManager(Opener open) { return std::make_shared<Table>(std::move(open)); }

}  // namespace terminal
