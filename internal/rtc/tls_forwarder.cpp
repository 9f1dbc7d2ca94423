/*
 * Relays bytes between plain TCP connections on loopback and TLS connections to one server, with a
 * thread for each pair. Start opens the listener and launches acceptLoop, which hands each
 * accepted socket to serve on a new thread. There the outer connection is made and verified before
 * bytes are copied both ways until one side ends. The TLS socket is non-blocking, so OpenSSL calls
 * that cannot proceed go through waitTls, which also watches wakeFd_. The destructor writes that
 * eventfd and no thread reads it, so it stays readable and ends every poll that includes it.
 */
#include "internal/rtc/tls_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/openssl_util.h"

namespace rtc {
namespace {

constexpr int kConnectTimeoutMs = 5000;

// Connects with a deadline; the socket stays non-blocking. -1 with errno set
// on failure.
int connectTo(const std::string& address, uint16_t port) {
  addrinfo hints{};
  // Numeric forms only, so no name lookup can block outside the connect deadline. A host name in
  // `address` fails here and is reported as EINVAL.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return -1;
  }
  int r = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kConnectTimeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says that the attempt has finished. SO_ERROR tells whether it succeeded,
      // and its value becomes the errno the caller logs.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    } else {
      errno = ETIMEDOUT;
      r = -1;
    }
  }
  if (r != 0) {
    // close() may overwrite errno, so the cause is kept across it.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends the whole buffer, going on after short writes and signals. The accepted socket is a
// blocking one, so send waits for room instead of giving EAGAIN.
bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
// back. On an early error return the destructor runs on the half-built object, which is why
// descriptors start at -1 and are tested there. The acceptor starts last because its thread reads
// both descriptors without a lock.
base::Result<std::unique_ptr<TlsForwarder>> TlsForwarder::Start(TlsForwarderOptions options) {
  std::unique_ptr<TlsForwarder> f(new TlsForwarder(std::move(options)));
  f->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listenFd_ < 0) return base::Errorf("tls forwarder socket: %s", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(f->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(f->listenFd_, 8) != 0 ||
      getsockname(f->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::Errorf("tls forwarder listen: %s", std::strerror(errno));
  f->port_ = ntohs(sa.sin_port);
  f->wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (f->wakeFd_ < 0) return base::Errorf("tls forwarder eventfd: %s", std::strerror(errno));
  TlsForwarder* self = f.get();
  f->acceptor_ = std::jthread([self](std::stop_token st) { self->acceptLoop(st); });
  return f;
}

// The acceptor is joined before the connections, so connections_ can no longer grow when they are
// joined. A connection accepted after the first loop has had no stop request, but the readable
// wakeFd_ still ends its polls. Both descriptors are closed last because the threads poll them.
// Holding mu_ during the joins cannot deadlock, as serve does not take it.
TlsForwarder::~TlsForwarder() {
  acceptor_.request_stop();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) c.request_stop();
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_)
      if (c.joinable()) c.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TlsForwarder::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Both entries start with revents at 0, so a poll interrupted by a signal falls through to the
    // next round.
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stop.stop_requested() || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c](std::stop_token st) { serve(c, st); });
  }
}

void TlsForwarder::serve(int plainFd, std::stop_token stop) {
  // OpenSSL writes to the socket with write(): a server that went away must
  // give EPIPE here, not a SIGPIPE that ends the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  base::Fd plain(plainFd);
  base::Fd tls(connectTo(options_.address, options_.port));
  if (!tls) {
    base::Logf("turns %s:%d: connect: %s", options_.host, options_.port, std::strerror(errno));
    return;
  }
  // Declared after the descriptors, so the context and the SSL object are destroyed before the
  // socket they use.
  openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A given caFile replaces the system store and is not added to it.
  bool trust = options_.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                       : SSL_CTX_load_verify_locations(ctx.get(), options_.caFile.c_str(), nullptr) == 1;
  if (!trust) {
    base::Logf("turns %s: trust store: %s", options_.host, openssl::ErrorText());
    return;
  }
  openssl::SslPtr ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_set1_host makes the name check part of certificate verification. With SSL_VERIFY_PEER set,
  // a wrong name therefore fails SSL_connect itself, before any relayed byte is sent.
  if (!ssl || SSL_set_fd(ssl.get(), tls.get()) != 1 || SSL_set_tlsext_host_name(ssl.get(), options_.host.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), options_.host.c_str()) != 1) {
    base::Logf("turns %s: tls setup: %s", options_.host, openssl::ErrorText());
    return;
  }
  // The TLS socket never blocks: a blocking SSL_read can wait inside OpenSSL
  // after a record with no data (a session ticket), where nothing can wake it.
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int err = SSL_get_error(ssl.get(), r);
    // The time limit applies to each wait, so a handshake of several steps can take longer than
    // 5000 ms in total.
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && waitTls(tls.get(), err, kConnectTimeoutMs))
      continue;
    if (stop.stop_requested()) return;
    long v = SSL_get_verify_result(ssl.get());
    base::Logf("turns %s:%d: tls handshake: %s (%s)", options_.host, options_.port, openssl::ErrorText(),
               X509_verify_cert_error_string(v));
    return;
  }
  // 16384 bytes is the largest plaintext a TLS record can carry.
  uint8_t buf[16384];
  while (!stop.stop_requested()) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket. While some
    // are pending, the poll is skipped, otherwise they could sit here until the server sent more.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd p[3] = {{plain.get(), POLLIN, 0}, {tls.get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents & POLLIN) return;
      // Hang-up and error also lead to recv, whose result of 0 or less then ends the relay.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(plain.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!writeTls(ssl.get(), tls.get(), buf, static_cast<int>(n))) break;
      }
      if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      int err = SSL_get_error(ssl.get(), n);
      // Readable bytes need not hold application data: a session ticket or part of a record ends
      // here, and the loop goes back to poll.
      if (err == SSL_ERROR_WANT_READ) continue;
      if (err == SSL_ERROR_WANT_WRITE && waitTls(tls.get(), err, -1)) continue;
      break;
    }
    if (!writeAll(plain.get(), buf, static_cast<size_t>(n))) break;
  }
  // Sends close_notify once and does not wait for the server's own.
  SSL_shutdown(ssl.get());
}

// Shutdown wins: the result is false when wakeFd_ is readable, even if the socket is ready too. An
// error or hang-up on the socket counts as ready, so that the repeated OpenSSL call reports it. A
// timeout of -1 waits without limit, and a signal restarts the full timeout.
bool TlsForwarder::waitTls(int fd, int sslError, int timeoutMs) {
  short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && !(p[1].revents & POLLIN);
  }
}

// OpenSSL requires a write that could not finish to be repeated with the same data and length, so
// the caller's buffer must stay unchanged until this returns. A write may also ask for
// readability, hence both cases.
bool TlsForwarder::writeTls(SSL* ssl, int fd, const uint8_t* data, int len) {
  for (;;) {
    int r = SSL_write(ssl, data, len);  // all of it or nothing: no partial writes
    if (r > 0) return true;
    int err = SSL_get_error(ssl, r);
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !waitTls(fd, err, -1)) return false;
  }
}

}  // namespace rtc
