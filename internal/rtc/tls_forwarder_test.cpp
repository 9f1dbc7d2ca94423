/*
 * Runs the forwarder against a real TLS server on loopback, with a plain socket in the client's
 * place. The fixture creates a self-signed certificate for "localhost", and the tests pass that
 * same file to the forwarder as its trust anchor. One test sends messages through and then
 * destroys the forwarder while the connection is open; the other asks for a name the certificate
 * lacks. The server and the forwarder run on their own threads, so the client side bounds its
 * waits for data.
 */
#include "internal/rtc/tls_forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "internal/rtc/openssl_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// A TLS 1.3 server on loopback with a certificate for "localhost". It answers
// each message with the same bytes upper-cased followed by a fresh session
// ticket, and holds the connection open until the end.
class TlsEchoServer {
 public:
  // Any failed step leaves `ok` false, and then no worker is started. The certificate is made by
  // the openssl command-line tool, which must be on the path. Binding to port 0 gives a free port,
  // so tests running at once do not collide.
  explicit TlsEchoServer(const std::string& dir) {
    cert = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                      " -out " + cert + " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost" +
                      " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    ok = ok && ctx && SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ok = ok && bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listenFd, 4) == 0 &&
         getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port = ntohs(sa.sin_port);
    if (ok) worker = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TlsEchoServer() {
    worker.request_stop();
    // Wakes a worker still blocked in accept4, which does not look at the stop token. Closing
    // comes after the join, so the worker never uses a closed descriptor.
    shutdown(listenFd, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    close(listenFd);
  }

  bool ok = false;
  std::string cert;
  uint16_t port = 0;
  std::atomic<bool> handshaken{false};

 private:
  // Serves one connection and then returns.
  void serve(std::stop_token st) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    openssl::SslPtr ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), c);
    if (SSL_accept(ssl.get()) == 1) {
      handshaken = true;
      char buf[256];
      while (!st.stop_requested()) {
        pollfd p{c, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop request while the client is silent.
        if (poll(&p, 1, 50) <= 0) continue;
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (int i = 0; i < n; i++) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
        SSL_write(ssl.get(), buf, n);
        // A record with no data behind the answer: the relay must not wait in it.
        SSL_new_session_ticket(ssl.get());
        // SSL_new_session_ticket only queues the ticket; this call sends it.
        SSL_do_handshake(ssl.get());
      }
    }
    close(c);
  }
  openssl::SslCtxPtr ctx{nullptr, SSL_CTX_free};
  int listenFd = -1;
  std::jthread worker;
};

int connectPlain(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes came or the peer closed; gives what came.
std::string readSome(int fd, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class TlsForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories of parallel runs apart.
    dir = std::filesystem::temp_directory_path() /
          ("tavilo-tlsfwd-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    server = std::make_unique<TlsEchoServer>(dir.string());
    ASSERT_TRUE(server->ok) << "test server could not start (is openssl installed?)";
  }
  void TearDown() override {
    // The server's thread is joined before its files go. googletest calls TearDown even after a
    // failed assertion in SetUp, so this also cleans up then.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<TlsEchoServer> server;
};

TEST_F(TlsForwarderTest, CarriesBothWaysAndStopsPromptlyWhileConnected) {
  auto fwd = TlsForwarder::Start({"localhost", "127.0.0.1", server->port, server->cert});
  ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
  int c = connectPlain((*fwd)->Port());
  ASSERT_GE(c, 0);
  // The second round matters: by then the ticket sent behind the first answer has reached the
  // forwarder, and "REFRESH" comes back only if the relay kept going after it.
  for (const char* msg : {"allocate", "refresh"}) {
    ASSERT_EQ(send(c, msg, strlen(msg), MSG_NOSIGNAL), static_cast<ssize_t>(strlen(msg)));
    std::string want(msg);
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(readSome(c, want.size()), want);
  }
  // The server keeps the connection open; destruction must not wait for it.
  auto done = std::async(std::launch::async, [f = std::move(*fwd)]() mutable { f.reset(); });
  // Destruction runs on another thread so that a hang becomes a failure after 10 seconds. The
  // future from std::async waits in its own destructor, so the test could not end either; stopping
  // the server closes the connection and releases it.
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "destruction hung on an open connection";
    server.reset();  // lets it end
  }
  EXPECT_EQ(readSome(c, 1), "");  // our side is closed too
  close(c);
}

// The certificate is trusted through caFile, so only the name can be refused: it says "localhost"
// while the forwarder expects "turn.example.com". Start still succeeds, because the server is
// contacted only once a client has connected.
TEST_F(TlsForwarderTest, RefusesACertificateForAnotherName) {
  auto fwd = TlsForwarder::Start({"turn.example.com", "127.0.0.1", server->port, server->cert});
  ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
  int c = connectPlain((*fwd)->Port());
  ASSERT_GE(c, 0);
  // The forwarder may already have closed its end, so the result is ignored and SIGPIPE
  // suppressed. Closing a socket with these bytes unread can reset the connection, which readSome
  // treats like an ordinary close.
  send(c, "allocate", 8, MSG_NOSIGNAL);
  // The handshake fails on the name, and the plain side is closed unanswered.
  EXPECT_EQ(readSome(c, 1), "");
  close(c);
}

}  // namespace
}  // namespace rtc
