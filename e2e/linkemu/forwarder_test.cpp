/*
 * Runs the forwarder over real loopback sockets, with one socket as the target and others as
 * clients. The tests wait for each datagram to arrive before the step that depends on it, which
 * fixes the order in which clients are registered. They cover reply routing, the client limit, and
 * the rejection of bad options and addresses.
 */
#include "e2e/linkemu/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linkemu {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 that closes itself.
struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, so tests don't collide on a fixed port; addr() reads the
    // choice back.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Socket() { close(fd); }
  sockaddr_in addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  void sendTo(uint16_t port, const std::string& s) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and its sender, or "" after `limit`.
  std::string receive(sockaddr_in* from = nullptr, std::chrono::milliseconds limit = 2s) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout returns 0 and so yields "". An empty datagram also reads as "", so tests send
    // non-empty text.
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = a;
    return n > 0 ? std::string(buf, n) : "";
  }
};

// No loss and no delay, so a datagram that fails to show up means it was not forwarded, and exact
// counts can be expected.
ForwarderOptions fastLink(const Socket& target) {
  ForwarderOptions o;
  o.target = target.addr();
  for (LinkOptions* l : {&o.up, &o.down}) {
    l->rateBitsPerSecond = 100'000'000;
    l->delay = 0ms;
    l->lossRate = 0;
  }
  return o;
}

// Each client gets its own address at the target, and the target's replies
// to that address go back to that client only.
TEST(ForwarderTest, RepliesFindTheirClient) {
  Socket target, a, b;
  auto fwd = Forwarder::Start(fastLink(target));
  ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
  uint16_t port = (*fwd)->Port();

  a.sendTo(port, "from a");
  sockaddr_in fromA{}, fromB{};
  EXPECT_EQ(target.receive(&fromA), "from a");
  b.sendTo(port, "from b");
  EXPECT_EQ(target.receive(&fromB), "from b");
  // Both share the loopback address, so only the port tells them apart.
  EXPECT_NE(fromA.sin_port, fromB.sin_port);

  // Answered in the reverse order, so matching replies to clients by arrival order would fail.
  sendto(target.fd, "to b", 4, 0, reinterpret_cast<sockaddr*>(&fromB), sizeof fromB);
  sendto(target.fd, "to a", 4, 0, reinterpret_cast<sockaddr*>(&fromA), sizeof fromA);
  sockaddr_in via{};
  EXPECT_EQ(b.receive(&via), "to b");
  EXPECT_EQ(ntohs(via.sin_port), port);
  EXPECT_EQ(a.receive(), "to a");
  // Nothing more may reach this client; the short limit keeps the expected silence cheap.
  EXPECT_EQ(a.receive(nullptr, 100ms), "");

  ForwarderCounters c = (*fwd)->Counters();
  EXPECT_EQ(c.clients, 2u);
  EXPECT_EQ(c.up.delivered, 2u);
  EXPECT_EQ(c.down.delivered, 2u);
}

TEST(ForwarderTest, ClientsBeyondTheLimitAreCountedAndIgnored) {
  Socket target, a, b;
  ForwarderOptions o = fastLink(target);
  // The first client takes the only place, since its datagram reaches the target before the second
  // one sends.
  o.maxClients = 1;
  auto fwd = Forwarder::Start(o);
  ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
  a.sendTo((*fwd)->Port(), "a");
  EXPECT_EQ(target.receive(), "a");
  b.sendTo((*fwd)->Port(), "b");
  // This wait also gives the forwarder time to count the refusal checked next.
  EXPECT_EQ(target.receive(nullptr, 200ms), "");
  EXPECT_EQ((*fwd)->Counters().refusedClients, 1u);
}

TEST(ForwarderTest, BadOptionsAndAddressesAreRefused) {
  // Default options have no target address family or port, so Check fails before a socket is
  // opened.
  EXPECT_FALSE(Forwarder::Start(ForwarderOptions{}).ok());
  // The bad cases cover a missing port, a host name, port zero, a port above 65535 and a non-digit
  // in the port.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:3478", true}, {"127.0.0.1", false},   {"localhost:3478", false},
      {"127.0.0.1:0", false},   {"127.0.0.1:70000", false}, {"127.0.0.1:34x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    EXPECT_EQ(a.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohs(a->sin_port), 3478);
    }
  }
}

}  // namespace
}  // namespace linkemu
