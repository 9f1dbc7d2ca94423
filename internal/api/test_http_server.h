// A one-connection-at-a-time HTTP/1.1 server on a free loopback port, for tests:
// it records each request and answers from a handler.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace api::testing {

struct RawRequest {
  std::string head;  // request line and headers
  std::string body;
};

// Takes one connection after another on a thread of its own, so handler runs on that thread and
// not on the test's.
class TestHttpServer {
 public:
  // handler returns the whole raw answer; an empty answer closes without one.
  explicit TestHttpServer(std::function<std::string(const RawRequest&)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    // The port was left at 0, so the system picks a free one; getsockname reads back which.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and port_ is set.
    thread_ = std::jthread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    // Wakes the thread if it is blocked in accept, so that it can end and be joined.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, as the server thread may add requests meanwhile.
  std::vector<RawRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      RawRequest req;
      std::string buf;
      char tmp[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      for (;;) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, n);
        if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
          req.head = buf.substr(0, headEnd);
          auto p = req.head.find("Content-Length: ");
          // Skips the 16 characters of the header name, colon and space. Without that header want
          // stays 0 and the body is empty.
          if (p != std::string::npos) want = std::stoul(req.head.substr(p + 16));
        }
        // The 4 is the blank line's "\r\n\r\n": a 100-byte head with a 5-byte body is complete at
        // 109 bytes.
        if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + want) break;
      }
      if (headEnd != std::string::npos) req.body = buf.substr(headEnd + 4, want);
      {
        std::lock_guard l(mu_);
        // Recorded before the answer goes out, so a test that has the answer also finds the
        // request.
        requests_.push_back(req);
      }
      std::string answer = handler_(req);
      // send may take only part of the answer, so the loop goes on from where it stopped.
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      close(c);
    }
  }

  std::function<std::string(const RawRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RawRequest> requests_;  // guarded by mu_
  // Declared last and so destroyed first: its join ends before the members that serve uses are
  // gone.
  std::jthread thread_;
};

inline std::string HttpAnswer(int status, const std::string& body) {
  // Announces the close because serve handles a single request per connection.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace api::testing
