// One real Beast round trip per case against a small Beast server on a free
// loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/api/websocket.h"

namespace api {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Scenario = std::function<void(websocket::stream<tcp::socket>&)>;

// Accepts one connection; answers the upgrade with `status` (101 runs the scenario).
class Server {
 public:
  // Port 0 lets the system pick a free one. The acceptor is already listening when the constructor
  // returns, so a test can dial at once, even before the thread reaches accept.
  Server(int status, Scenario scenario) : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, status, scenario] {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) return;
      // Set before the answer is sent, so Request() works for a refused upgrade too.
      request_.set_value(req);
      if (status != 101) {
        http::response<http::string_body> res(static_cast<http::status>(status), req.version());
        res.prepare_payload();
        http::write(sock, res, ec);
        return;
      }
      websocket::stream<tcp::socket> ws(std::move(sock));
      // The request was already read from the socket to record it, so it is passed in here.
      // Otherwise accept would wait for a second one.
      ws.accept(req, ec);
      if (!ec) scenario(ws);
    });
  }
  ~Server() {
    beast::error_code ec;
    acceptor_.close(ec);
  }
  // The name "localhost" exercises the path that skips the resolver. The escaped slash and the
  // query show whether the target reaches the server unchanged.
  std::string url() const {
    return "ws://localhost:" + std::to_string(port_) + "/api/devices/d%2F1/socket?role=host";
  }
  // Blocks until a request has arrived. A promise gives out its future only once, so call this at
  // most once per server.
  http::request<http::string_body> Request() { return request_.get_future().get(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::promise<http::request<http::string_body>> request_;
  // Declared last so that it is joined first, while the acceptor and the promise still exist. For
  // the same reason, tests declare what a scenario captures before the Server.
  std::jthread thread_;
};

// Gives an error as its text in angle brackets, which lets a scenario tell the end of the
// connection from a message as long as no test message starts with "<".
std::string readText(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);
  return ec ? "<" + ec.message() + ">" : beast::buffers_to_string(b.data());
}

// Collects what a connection reports from its own thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::optional<int> endCode;
  std::vector<bool> written;

  void Attach(WsConn& c) {
    c.Start(
        [this](std::string m) {
          std::lock_guard l(mu);
          messages.push_back(std::move(m));
          cv.notify_all();
        },
        [this](base::Error, int code) {
          std::lock_guard l(mu);
          endCode = code;
          cv.notify_all();
        });
  }
  std::function<void(bool)> Written() {
    return [this](bool ok) {
      std::lock_guard l(mu);
      written.push_back(ok);
      cv.notify_all();
    };
  }
  // Waits for onEnd, for at most 5 s, so a connection that never ends fails the test instead of
  // hanging it.
  bool WaitEnd() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return endCode.has_value(); });
  }
};

// Follows one connection both ways: the server sends host-ready, reads the offer and then closes
// with 4003, which must arrive unchanged as the end code.
TEST(WsDialTest, HeadersMessagesAndServerClose) {
  std::promise<std::string> got;
  Server server(101, [&](websocket::stream<tcp::socket>& ws) {
    ws.text(true);
    ws.write(net::buffer(std::string(R"({"type":"host-ready"})")));
    got.set_value(readText(ws));
    ws.close(websocket::close_reason(4003));
    readText(ws);
  });
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  DialResult r = DialWebSocket(ctx, server.url(), {{"Authorization", "Bearer tok"}, {"X-Tavilo-Paused", "false"}});
  ASSERT_TRUE(r.conn) << r.err.Text();
  auto req = server.Request();
  EXPECT_EQ(req.target(), "/api/devices/d%2F1/socket?role=host");
  EXPECT_EQ(req[http::field::authorization], "Bearer tok");
  EXPECT_EQ(req["X-Tavilo-Paused"], "false");
  Events ev;
  ev.Attach(*r.conn);
  ASSERT_TRUE(r.conn->TryWrite(R"({"type":"offer"})", ev.Written()));
  EXPECT_EQ(got.get_future().get(), R"({"type":"offer"})");
  ASSERT_TRUE(ev.WaitEnd());
  EXPECT_EQ(*ev.endCode, 4003);
  EXPECT_THAT(ev.messages, ::testing::ElementsAre(R"({"type":"host-ready"})"));
  EXPECT_THAT(ev.written, ::testing::ElementsAre(true));
}

TEST(WsDialTest, RefusedUpgradeGivesItsStatus) {
  // The scenario can be null because any status other than 101 returns before it would be called.
  Server server(401, nullptr);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  DialResult r = DialWebSocket(ctx, server.url(), {});
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.err);
}

// "a" and "c" have no callback, so CloseQueue must still write them. "b" has one and is given
// back, unless the writer took it first.
TEST(WsDialTest, CloseWritesTheQueueThenTheCode) {
  std::promise<std::pair<std::vector<std::string>, int>> seen;
  Server server(101, [&](websocket::stream<tcp::socket>& ws) {
    std::vector<std::string> got;
    for (;;) {
      std::string m = readText(ws);
      if (m.starts_with("<")) break;
      got.push_back(m);
    }
    // Set after the read loop ended, when the client's close frame has been received and its code
    // is known.
    seen.set_value({got, static_cast<int>(ws.reason().code)});
  });
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  DialResult r = DialWebSocket(ctx, server.url(), {});
  ASSERT_TRUE(r.conn) << r.err.Text();
  Events ev;
  ev.Attach(*r.conn);
  ASSERT_TRUE(r.conn->TryWrite("a", nullptr));
  ASSERT_TRUE(r.conn->TryWrite("b", ev.Written()));  // negotiation: given back on close
  ASSERT_TRUE(r.conn->TryWrite("c", nullptr));
  r.conn->CloseQueue(1000);
  EXPECT_FALSE(r.conn->TryWrite("late", nullptr));
  EXPECT_TRUE(r.conn->Done().WaitFor(5s));
  auto [messages, code] = seen.get_future().get();
  // "b" may already have been written before the close reached the queue.
  std::vector<std::string> withB = {"a", "b", "c"}, withoutB = {"a", "c"};
  EXPECT_TRUE(messages == withB || messages == withoutB);
  EXPECT_EQ(code, 1000);
  std::lock_guard l(ev.mu);
  // The callback must run exactly once in either case, with true only if the server really
  // received "b".
  ASSERT_EQ(ev.written.size(), 1u);
  EXPECT_EQ(ev.written[0], messages == withB);
}

TEST(WsDialTest, OversizedMessageEndsTheConnection) {
  Server server(101, [&](websocket::stream<tcp::socket>& ws) {
    beast::error_code ec;
    ws.binary(true);
    // The limit is 4 << 20 = 4194304 bytes, and this message has one more. Errors are ignored
    // because the client may hang up before all of it is sent.
    ws.write(net::buffer(std::string(kMaxIncomingMessage + 1, 'x')), ec);
    readText(ws);
  });
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  DialResult r = DialWebSocket(ctx, server.url(), {});
  ASSERT_TRUE(r.conn) << r.err.Text();
  Events ev;
  ev.Attach(*r.conn);
  ASSERT_TRUE(ev.WaitEnd());
  // The client itself ended the read, so there is no close code from the peer.
  EXPECT_EQ(*ev.endCode, -1);
  EXPECT_TRUE(ev.messages.empty());
}

TEST(WsDialTest, CancelledDialEndsPromptly) {
  net::io_context ioc;
  // The system completes the TCP connection from the listen backlog, so the dial gets past connect
  // and then waits for an upgrade answer that never comes. Only the cancel after 100 ms ends it.
  tcp::acceptor silent(ioc, {net::ip::address_v4::loopback(), 0});  // accepts, never answers
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  DialResult r = DialWebSocket(ctx, url, {});
  EXPECT_FALSE(r.conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The scheme is rejected while parsing, before anything is dialled.
  EXPECT_FALSE(DialWebSocket(ctx, "http://x/", {}).conn);
}

}  // namespace
}  // namespace api
