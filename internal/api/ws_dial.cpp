// The Beast WebSocket client. A connection's reads, writes and close run as
// async chains on one io_context, driven by the dialling thread during the
// handshake and then by the connection's own thread, so no two threads ever
// touch the stream at once.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>
#include <thread>

#include "internal/api/websocket.h"
#include "internal/base/format.h"

namespace api {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The longest one message may take to write. After that the socket is closed, which fails the
// write and every later one.
constexpr auto kWriteLimit = 10s;
// Bounds the closing handshake, so a silent peer can't hold up the end of a connection for longer.
constexpr auto kCloseLimit = 1s;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // path and query
};

base::Result<Target> parseURL(const std::string& url) {
  Target t;
  std::string_view u = url;
  if (u.starts_with("wss://")) {
    t.tls = true;
    u.remove_prefix(6);
  } else if (u.starts_with("ws://")) {
    u.remove_prefix(5);
  } else {
    return base::Errorf("websocket address %q: not ws or wss", url);
  }
  size_t end = u.find_first_of("/?");
  std::string_view authority = u.substr(0, end);
  t.path = end == std::string_view::npos ? "/" : std::string(u.substr(end));
  if (t.path.front() == '?') t.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return base::Errorf("websocket address %q: user info", url);
  t.hostHeader = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("websocket address %q: bad host", url);
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return base::Errorf("websocket address %q: bad host", url);
      port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return base::Errorf("websocket address %q: no host", url);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// Ignores case and one trailing dot, so "Dev.LOCALHOST." matches. "notlocalhost" doesn't, because
// a longer name has to end in ".localhost" with its dot.
bool isLocalhostName(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.ends_with(".")) host.pop_back();
  return host == "localhost" || host.ends_with(".localhost");
}

// One connection over plain TCP or TLS, depending on `Next`. Dial drives it on the caller's
// thread, then Start hands the io_context to `thread_`. After that the stream, the timer and the
// plain flags belong to that thread, while other threads only touch the queue under mu_ or post
// work.
template <class Next>
class BeastConn : public WsConn {
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

 public:
  explicit BeastConn(std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), timer_(ioc_) {
    if constexpr (kTls) {
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  // The handlers capture `this`, so the loop must be stopped and joined before any member goes
  // away. It must not run on the connection's own thread, which would be joining itself. Raising
  // done_ releases waiters even when the loop was stopped before finish() ran.
  ~BeastConn() override {
    if (thread_.joinable()) {
      ioc_.stop();
      thread_.join();
    }
    done_.Raise();
  }

  // On failure `self` stays here and is destroyed on return, so the caller gets the error, and the
  // status if the upgrade was refused, but no connection.
  static DialResult Dial(std::unique_ptr<BeastConn> self, const Context& ctx, const Target& t,
                         const Headers& headers) {
    DialResult r;
    r.err = self->handshake(ctx, t, headers, &r.status);
    if (!r.err) r.conn = std::move(self);
    return r;
  }

  void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error, int)> onEnd) override {
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
    started_ = true;
    // Without the work guard, run() would return as soon as no operation was pending, and later
    // posts would find no thread to run them. finish() drops it again.
    work_.emplace(net::make_work_guard(ioc_));
    net::post(ioc_, [this] { readNext(); });
    ioc_.restart();
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  bool TryWrite(std::string text, std::function<void(bool)> written) override {
    std::lock_guard lock(mu_);
    // The check and the push share one lock, so concurrent callers can't overshoot the limit. The
    // message being written has already left the queue and doesn't count: 256 may wait behind it.
    if (closeRequested_ || queue_.size() >= kSendQueueEntries) return false;
    queue_.push_back({std::move(text), std::move(written)});
    kickLocked();
    return true;
  }

  void CloseQueue(int code) override {
    std::vector<std::function<void(bool)>> giveBack;
    {
      std::lock_guard lock(mu_);
      // Only the first close counts. A later call, or one after Abort, leaves the code and the
      // queue as they are.
      if (closeRequested_) return;
      closeRequested_ = true;
      closeCode_ = code;
      std::deque<Entry> keep;
      for (auto& e : queue_) {
        if (e.written) {
          giveBack.push_back(std::move(e.written));
        } else {
          keep.push_back(std::move(e));
        }
      }
      queue_.swap(keep);
      // Needed even when nothing is queued, because it is the writer that finds the queue empty
      // and starts the closing handshake.
      if (started_) kickLocked();
    }
    // Called after the lock is released, since a callback may call TryWrite, which takes mu_ again
    // and would deadlock.
    for (auto& cb : giveBack) cb(false);
    // Before Start there is no thread to run a posted close, so the socket is torn down on the
    // calling thread.
    if (!started_) abortNow();
  }

  void Abort() override {
    std::vector<std::function<void(bool)>> giveBack;
    {
      std::lock_guard lock(mu_);
      // Unlike CloseQueue, this doesn't return early when a close was already requested, so Abort
      // can cut short a queue that is still being flushed.
      closeRequested_ = true;
      for (auto& e : queue_) {
        if (e.written) giveBack.push_back(std::move(e.written));
      }
      queue_.clear();
    }
    for (auto& cb : giveBack) cb(false);
    if (!started_) {
      abortNow();
      return;
    }
    // Posted because the stream and the timer may only be used on the io thread while it is
    // running.
    net::post(ioc_, [this] { abortNow(); });
  }

  Flushed Done() const override { return done_; }

 private:
  struct Entry {
    std::string text;
    std::function<void(bool)> written;
  };

  auto& lowest() { return beast::get_lowest_layer(*ws_); }

  // Closing makes pending operations complete with an error, which is how the timeout, the abort
  // and a cancelled dial unblock their handlers. Errors are ignored because the socket may already
  // be closed.
  void closeSocket() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // Runs the io_context on this thread until `finished`, closing the socket
  // when ctx ends so that pending operations complete.
  void runUntil(const bool& finished, const Context& ctx) {
    ioc_.restart();
    bool closed = false;
    // Returns only once the handler has run, even after ctx has ended, because the handlers write
    // to locals of handshake() by reference. Running in 20 ms slices bounds how long an ended ctx
    // goes unnoticed.
    while (!finished) {
      ioc_.run_for(20ms);
      if (!finished && !closed && ctx.Done()) {
        closeSocket();
        closed = true;
      }
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without doing anything.
      if (ioc_.stopped()) ioc_.restart();
    }
  }

  // Goes through resolve, connect, TLS and upgrade, each as an async operation that runUntil waits
  // for. After each step ctx.Err() is checked before `ec`, so a cancelled dial reports the
  // context's error and not the socket error that closing the socket caused.
  base::Error handshake(const Context& ctx, const Target& t, const Headers& headers, int* status) {
    // The time left until the deadline, or a day when there is none. The floor of 1 ms keeps a
    // deadline that has already passed from giving a zero or negative timeout.
    auto left = [&ctx]() -> std::chrono::steady_clock::duration {
      auto dl = ctx.Deadline();
      if (!dl) return std::chrono::hours(24);
      return std::max<std::chrono::steady_clock::duration>(*dl - std::chrono::steady_clock::now(), 1ms);
    };
    beast::error_code ec;
    bool finished = false;

    tcp::resolver::results_type endpoints;
    if (isLocalhostName(t.host)) {
      // A port that isn't a number makes std::stoi throw, which DialWebSocket turns into a dial
      // error.
      endpoints = tcp::resolver::results_type::create(
          tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(t.port))), t.host,
          t.port);
    } else {
      tcp::resolver resolver(ioc_);
      resolver.async_resolve(t.host, t.port, [&](beast::error_code e, tcp::resolver::results_type res) {
        ec = e;
        endpoints = std::move(res);
        finished = true;
      });
      runUntil(finished, ctx);
      if (auto err = ctx.Err()) return base::Errorf("dial %s: %w", t.hostHeader, err);
      if (ec) return base::Errorf("dial %s: resolve: %s", t.hostHeader, ec.message());
    }

    finished = false;
    lowest().expires_after(left());
    lowest().async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      finished = true;
    });
    runUntil(finished, ctx);
    if (auto err = ctx.Err()) return base::Errorf("dial %s: %w", t.hostHeader, err);
    if (ec) return base::Errorf("dial %s: %s", t.hostHeader, ec.message());

    if constexpr (kTls) {
      // Sends the name in the TLS handshake, so a server with several certificates can pick the
      // right one. Checking the certificate against the name is separate, in the verify callback
      // below.
      if (!SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), t.host.c_str())) {
        return base::Errorf("dial %s: cannot set the server name", t.hostHeader);
      }
      ws_->next_layer().set_verify_mode(ssl::verify_peer);
      ws_->next_layer().set_verify_callback(ssl::host_name_verification(t.host));
      finished = false;
      lowest().expires_after(left());
      ws_->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        finished = true;
      });
      runUntil(finished, ctx);
      if (auto err = ctx.Err()) return base::Errorf("dial %s: %w", t.hostHeader, err);
      if (ec) return base::Errorf("dial %s: tls: %s", t.hostHeader, ec.message());
    }

    // The websocket stream has timeouts of its own from here on. If the TCP stream's deadline were
    // left set, it would cut off the running connection when it expired.
    lowest().expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = left();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_->set_option(opt);
    // The decorator keeps its own copy of the headers. set() replaces a field of the same name, so
    // the last of two equal names wins, and a header given here overrides one Beast filled in.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_->read_message_max(kMaxIncomingMessage);
    websocket::response_type res;
    finished = false;
    ws_->async_handshake(res, t.hostHeader, t.path, [&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    runUntil(finished, ctx);
    // Only a completed HTTP answer that declines the upgrade sets the status. Other failures leave
    // it at 0.
    if (ec == websocket::error::upgrade_declined) *status = static_cast<int>(res.result_int());
    if (auto err = ctx.Err()) return base::Errorf("dial %s: %w", t.hostHeader, err);
    if (*status) return base::Errorf("dial %s: upgrade refused with status %d", t.hostHeader, *status);
    if (ec) return base::Errorf("dial %s: handshake: %s", t.hostHeader, ec.message());

    opt.handshake_timeout = kCloseLimit;  // from now on, the closing handshake
    ws_->set_option(opt);
    return base::Error();
  }

  // Keeps one read pending at a time. The buffer is emptied before the callback, or the next
  // message would be appended to this one. The next read waits for onMessage to return, so a slow
  // callback holds up reads and, on the same thread, writes too.
  void readNext() {
    ws_->async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended(ec);
        return;
      }
      std::string msg = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (onMessage_) onMessage_(std::move(msg));
      readNext();
    });
  }

  void ended(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    // Beast reports `closed` only after a close frame from the peer, so reason() is meaningful
    // only then. A peer closing with 4003 gives 4003, while a dropped socket or an oversized
    // message gives -1.
    int code = ec == websocket::error::closed ? static_cast<int>(ws_->reason().code) : -1;
    if (onEnd_) onEnd_(base::Errorf("read: %s", ec.message()), code);
  }

  // Caller holds mu_.
  void kickLocked() {
    // writing_ stays set for as long as a chain of writeNext calls is alive, so there is never a
    // second chain. Beast doesn't allow two overlapping writes on one stream.
    if (writing_ || !started_) return;
    writing_ = true;
    net::post(ioc_, [this] { writeNext(); });
  }

  // One step of the write chain: takes the next entry, or ends the chain when the queue is empty.
  // writing_ is cleared under the same lock that saw the queue empty, so a message queued just
  // afterwards starts a new chain and isn't stranded.
  void writeNext() {
    Entry e;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        if (!closeRequested_ || closing_) return;
        // Marks the close as begun, so a later kick can't start a second one.
        closing_ = true;
      } else {
        e = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (closing_) {
      finishClose();
      return;
    }
    // After a failure the rest of the queue isn't written but given back one by one, until the
    // queue is empty and a requested close can proceed.
    if (failed_) {
      if (e.written) e.written(false);
      writeNext();
      return;
    }
    // async_write only refers to the text, so it has to live in a member until the handler runs.
    current_ = std::move(e);
    ws_->text(true);
    timer_.expires_after(kWriteLimit);
    timer_.async_wait([this](beast::error_code ec) {
      // A cancelled wait arrives with an error, so this branch is a real timeout. Closing the
      // socket makes the pending write fail, and its handler then reports written(false).
      if (!ec) {
        failed_ = true;
        closeSocket();
      }
    });
    ws_->async_write(net::buffer(current_.text), [this](beast::error_code ec, size_t) {
      timer_.cancel();
      auto cb = std::move(current_.written);
      // Cleared before the callback and the next step, which stores a new entry here.
      current_ = {};
      if (ec) {
        failed_ = true;
        closeSocket();
      }
      if (cb) cb(!ec);
      writeNext();
    });
  }

  void finishClose() {
    // With a failed write or a finished read there is no working stream for a handshake, so the
    // socket is just closed. Each path ends in finish(), or waiters on Done() would hang.
    if (failed_ || ended_) {
      closeSocket();
      finish();
      return;
    }
    websocket::close_reason reason(static_cast<std::uint16_t>(closeCode_));
    ws_->async_close(reason, [this](beast::error_code) {
      closeSocket();
      finish();
    });
  }

  void abortNow() {
    // Makes a writer chain that is still running give entries back instead of writing to the
    // closed socket.
    failed_ = true;
    timer_.cancel();
    closeSocket();
    finish();
  }

  void finish() {
    done_.Raise();
    // Lets run() return once the remaining handlers have completed, which ends the thread.
    work_.reset();
  }

  // Declared first so that it is destroyed last: the stream and the timer below are bound to it.
  net::io_context ioc_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<websocket::stream<Next>> ws_;
  net::steady_timer timer_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  beast::flat_buffer buffer_;
  std::function<void(std::string)> onMessage_;
  std::function<void(base::Error, int)> onEnd_;
  Flushed done_;
  // Only on the io thread once started:
  bool failed_ = false;
  bool ended_ = false;
  bool closing_ = false;
  Entry current_;
  // guarded by mu_:
  std::mutex mu_;
  std::deque<Entry> queue_;
  bool writing_ = false;
  bool closeRequested_ = false;
  int closeCode_ = 1000;
  // Set on the loop thread before anything else touches the connection.
  std::atomic<bool> started_{false};
  std::jthread thread_;
};

}  // namespace

DialResult DialWebSocket(const Context& ctx, const std::string& url, const Headers& headers,
                         const WsOptions& opts) {
  auto target = parseURL(url);
  if (!target.ok()) return {nullptr, 0, target.error()};
  // Setting up TLS, parsing the port and starting the thread pool of the resolver can throw.
  // Callers only look at DialResult, so exceptions become errors here.
  try {
    if (!target->tls) {
      return BeastConn<beast::tcp_stream>::Dial(std::make_unique<BeastConn<beast::tcp_stream>>(nullptr), ctx,
                                                *target, headers);
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::default_workarounds);
    beast::error_code ec;
    // A given caFile takes the place of the system's trust anchors and isn't added to them.
    if (opts.caFile.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->load_verify_file(opts.caFile, ec);
    }
    if (ec) return {nullptr, 0, base::Errorf("tls trust anchors: %s", ec.message())};
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    return BeastConn<Tls>::Dial(std::make_unique<BeastConn<Tls>>(tls), ctx, *target, headers);
  } catch (const std::exception& e) {
    return {nullptr, 0, base::Errorf("dial %s: %s", url, e.what())};
  }
}

}  // namespace api
