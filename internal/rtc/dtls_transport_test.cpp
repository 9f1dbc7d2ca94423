/*
 * Runs a server and a client DtlsTransport against each other over an in-memory link and checks
 * what each side reports. Pair gives both ends their own certificate and the other's fingerprint,
 * and stores received data under a mutex because the callbacks may run on another thread than the
 * test's. The tests therefore poll with WaitFor until a state or a count is reached before they
 * assert. They cover key agreement, a wrong fingerprint, closing, an early stop, sorting by first
 * byte and bad records.
 */
#include "internal/rtc/dtls_transport.h"

#include <gtest/gtest.h>

#include "internal/rtc/memory_link_test_util.h"

namespace rtc {
namespace {

using testing::MemoryLink;
using testing::WaitFor;

std::shared_ptr<const Certificate> NewCert() {
  auto c = Certificate::Generate();
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

struct Pair {
  MemoryLink link;
  std::shared_ptr<const Certificate> serverCert = NewCert(), clientCert = NewCert();
  std::unique_ptr<DtlsTransport> server, client;
  std::mutex mu;
  std::vector<std::string> serverGot, clientGot;

  Pair(std::string serverExpects = "", std::string clientExpects = "") {
    // An expectation left out becomes the other side's real fingerprint, so a test passes a value
    // only for the side that should reject its peer.
    if (serverExpects.empty()) serverExpects = clientCert->Fingerprint();
    if (clientExpects.empty()) clientExpects = serverCert->Fingerprint();
    server = std::make_unique<DtlsTransport>(&link.a, DtlsOptions{serverCert, DtlsRole::kServer, serverExpects});
    client = std::make_unique<DtlsTransport>(&link.b, DtlsOptions{clientCert, DtlsRole::kClient, clientExpects});
    server->OnRecv([this](ByteView b) {
      std::lock_guard l(mu);
      serverGot.emplace_back(b.begin(), b.end());
    });
    client->OnRecv([this](ByteView b) {
      std::lock_guard l(mu);
      clientGot.emplace_back(b.begin(), b.end());
    });
  }
  void Start() {
    // The server starts first: the client sends its ClientHello inside Start, and the other end
    // should be ready for it.
    ASSERT_TRUE(server->Start().ok());
    ASSERT_TRUE(client->Start().ok());
  }
  ~Pair() {
    // Both ends go before the other members. mu, serverGot and clientGot are declared after the
    // transports, so by default they would be destroyed first, while an OnRecv callback could
    // still use them.
    client.reset();
    server.reset();
  }
};

ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DtlsTransportTest, HandshakeCarriesDataAndAgreesOnKeys) {
  Pair p;
  p.Start();
  ASSERT_TRUE(WaitFor([&] {
    return p.server->state() == Transport::State::kConnected && p.client->state() == Transport::State::kConnected;
  })) << p.server->Reason() << " / " << p.client->Reason();

  EXPECT_TRUE(p.client->Send(View("hello")));
  EXPECT_TRUE(p.server->Send(View("world")));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(p.mu);
    return p.serverGot.size() == 1 && p.clientGot.size() == 1;
  }));
  EXPECT_EQ(p.serverGot[0], "hello");
  EXPECT_EQ(p.clientGot[0], "world");

  auto k1 = p.server->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 60);
  auto k2 = p.client->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 60);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(*k1, *k2);
  // Zero would mean that no SRTP profile was agreed, and two zeros would pass the comparison
  // below.
  EXPECT_NE(p.server->SrtpProfile(), 0);
  EXPECT_EQ(p.server->SrtpProfile(), p.client->SrtpProfile());
}

TEST(DtlsTransportTest, FingerprintMismatchFailsBothSidesWithReason) {
  struct Case {
    const char* name;
    bool forgeServerView;  // the server expects a different client fingerprint
  };
  const Case cases[] = {{"server checks", true}, {"client checks", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A third certificate that neither end presents: its fingerprint is well formed but matches
    // nobody here.
    auto other = NewCert();
    std::unique_ptr<Pair> p = c.forgeServerView ? std::make_unique<Pair>(other->Fingerprint(), "")
                                                : std::make_unique<Pair>("", other->Fingerprint());
    p->Start();
    DtlsTransport* checker = c.forgeServerView ? p->server.get() : p->client.get();
    DtlsTransport* peer = c.forgeServerView ? p->client.get() : p->server.get();
    ASSERT_TRUE(WaitFor([&] { return checker->state() == Transport::State::kFailed; }));
    EXPECT_NE(checker->Reason().find("does not match the fingerprint"), std::string::npos) << checker->Reason();
    // The alert ends the handshake on the other side too.
    ASSERT_TRUE(WaitFor([&] { return peer->state() == Transport::State::kFailed; })) << StateName(peer->state());
    EXPECT_FALSE(peer->Send(View("x")));
  }
}

TEST(DtlsTransportTest, CloseNotifyReportsClosed) {
  Pair p;
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.server->state() == Transport::State::kConnected &&
                                   p.client->state() == Transport::State::kConnected; }));
  p.client->Stop();
  // Once the server is closed, the client's close_notify has crossed the link, so the count taken
  // next already includes it.
  ASSERT_TRUE(WaitFor([&] { return p.server->state() == Transport::State::kClosed; }));
  // Nothing leaves a stopped transport.
  uint64_t sent = p.link.b.sent.load();
  EXPECT_FALSE(p.client->Send(View("late")));
  EXPECT_FALSE(p.client->SendMedia(View("\x80late")));
  EXPECT_EQ(p.link.b.sent.load(), sent);
}

TEST(DtlsTransportTest, StoppedBeforeStartNeverStarts) {
  Pair p;
  p.client->Stop();
  base::Error err = p.client->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("stopped"), std::string::npos) << err.Text();
  EXPECT_EQ(p.link.b.sent.load(), 0u);  // no ClientHello
}

TEST(DtlsTransportTest, DemultiplexesByFirstByte) {
  Pair p;
  std::atomic<int> media{0};
  p.server->SetMediaSink([&](ByteView b) { media++; });
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.client->state() == Transport::State::kConnected; }));
  const uint8_t rtp[] = {0x80, 96, 0, 1};
  const uint8_t rtcp[] = {191, 200, 0, 1};
  const uint8_t junk[] = {0xff, 1, 2};
  const uint8_t zero[] = {0, 1, 2};
  // 0x80 (128) and 191 are the two ends of the media range, while 0xff (255) and 0 lie outside
  // every range: two packets reach the sink and two are counted as dropped. SendMedia accepts all
  // four, since the sorting is done by the receiver.
  EXPECT_TRUE(p.client->SendMedia(rtp));
  EXPECT_TRUE(p.client->SendMedia(rtcp));
  EXPECT_TRUE(p.client->SendMedia(junk));
  EXPECT_TRUE(p.client->SendMedia(zero));
  ASSERT_TRUE(WaitFor([&] { return media.load() == 2 && p.server->DroppedPackets() == 2; }));
}

TEST(DtlsTransportTest, GarbageRecordsDoNotCrash) {
  Pair p;
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.client->state() == Transport::State::kConnected; }));
  // A content-type byte in the DTLS range followed by nonsense, as a forger would send.
  for (int i = 0; i < 50; i++) {
    uint8_t junk[40];
    // A fixed pattern, so that each run feeds the same bytes: i = 1, j = 2 gives 31 + 14 = 45.
    for (int j = 0; j < 40; j++) junk[j] = static_cast<uint8_t>(i * 31 + j * 7);
    junk[0] = 23;
    p.server->Incoming(junk);
  }
  EXPECT_TRUE(p.client->Send(View("still")));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(p.mu);
    return !p.serverGot.empty();
  }));
}

}  // namespace
}  // namespace rtc
