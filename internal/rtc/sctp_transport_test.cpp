#include "internal/rtc/sctp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "internal/rtc/dcep.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/memory_link_test_util.h"

namespace rtc {
namespace {

using testing::MemoryLink;
using testing::WaitFor;

// Sits between B's SCTP and its DTLS, where SCTP packets are still plain:
// `drop` may hold back a packet B sends.
class Tap : public Transport {
 public:
  explicit Tap(Transport* lower) : Transport(lower) {}
  bool Send(ByteView data) override {
    if (drop && drop(data)) return true;
    return Outgoing(data);
  }
  std::function<bool(ByteView)> drop;  // set before Start
};

// True when the SCTP packet carries a DATA chunk with a DCEP acknowledgement.
bool CarriesDcepAck(ByteView packet) {
  auto be16 = [&](size_t at) { return static_cast<size_t>(packet[at] << 8 | packet[at + 1]); };
  size_t at = 12;  // past the common header
  while (at + 4 <= packet.size()) {
    size_t len = be16(at + 2);
    if (len < 4 || at + len > packet.size()) return false;
    // DATA: type 0, then TSN, stream, sequence number, PPID and the payload.
    if (packet[at] == 0 && len > 16) {
      uint32_t ppid = static_cast<uint32_t>(be16(at + 12) << 16 | be16(at + 14));
      if (ppid == kPpidDcep && packet[at + 16] == static_cast<uint8_t>(DcepMessage::Type::kAck)) return true;
    }
    at += (len + 3) & ~size_t{3};
  }
  return false;
}

// The flags of each DATA chunk in the packet that carries a message (not DCEP).
std::vector<uint8_t> MessageChunkFlags(ByteView packet) {
  std::vector<uint8_t> out;
  auto be16 = [&](size_t at) { return static_cast<size_t>(packet[at] << 8 | packet[at + 1]); };
  size_t at = 12;
  while (at + 4 <= packet.size()) {
    size_t len = be16(at + 2);
    if (len < 4 || at + len > packet.size()) break;
    if (packet[at] == 0 && len > 16) {
      uint32_t ppid = static_cast<uint32_t>(be16(at + 12) << 16 | be16(at + 14));
      if (ppid != kPpidDcep) out.push_back(packet[at + 1]);
    }
    at += (len + 3) & ~size_t{3};
  }
  return out;
}

// Two associations over DTLS over an in-memory link. Side A opens channels;
// side B accepts them and echoes every message back.
class SctpPair {
 public:
  // Each side takes messages up to `maxMessage`, as a browser's
  // a=max-message-size says.
  // `onRemote`, when set, takes B's channels instead of the echo.
  explicit SctpPair(std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(1),
                    size_t maxMessage = DataChannel::kMaxMessageSize,
                    std::function<void(std::shared_ptr<DataChannel>)> onRemote = nullptr) {
    auto ca = Certificate::Generate(), cb = Certificate::Generate();
    dtlsA = std::make_unique<DtlsTransport>(&link.a, DtlsOptions{*ca, DtlsRole::kServer, (*cb)->Fingerprint()});
    dtlsB = std::make_unique<DtlsTransport>(&link.b, DtlsOptions{*cb, DtlsRole::kClient, (*ca)->Fingerprint()});
    SctpOptions oa, ob;
    oa.dtlsClient = false;
    ob.dtlsClient = true;
    oa.heartbeatInterval = ob.heartbeatInterval = heartbeatInterval;
    oa.remoteMaxMessageSize = ob.remoteMaxMessageSize = maxMessage;
    ob.onRemoteChannel = [this, onRemote](std::shared_ptr<DataChannel> ch) {
      if (onRemote) {
        onRemote(ch);
      } else {
        DataChannel* raw = ch.get();
        ch->OnMessage([raw](const DataChannelMessage& m) {
          base::Error err = m.isString ? raw->SendText(std::string(m.data.begin(), m.data.end())) : raw->Send(m.data);
          EXPECT_FALSE(err) << err.Text();
        });
      }
      std::lock_guard l(mu);
      remote.push_back(ch);
    };
    tapA = std::make_unique<Tap>(dtlsA.get());
    tapB = std::make_unique<Tap>(dtlsB.get());
    sctpA = SctpTransport::New(tapA.get(), oa);
    sctpB = SctpTransport::New(tapB.get(), ob);
  }
  void Start() {
    // SCTP starts once DTLS is up, as the peer connection does.
    auto startWhenUp = [](DtlsTransport* d, SctpTransport* s) {
      d->OnStateChange([s](Transport::State st) {
        if (st == Transport::State::kConnected) {
          base::Error err = s->Start();
          EXPECT_FALSE(err) << err.Text();
        }
      });
    };
    startWhenUp(dtlsA.get(), sctpA.get());
    startWhenUp(dtlsB.get(), sctpB.get());
    ASSERT_FALSE(tapA->Start());
    ASSERT_FALSE(tapB->Start());
    ASSERT_FALSE(dtlsA->Start());
    ASSERT_FALSE(dtlsB->Start());
    ASSERT_TRUE(WaitFor([&] {
      return sctpA->state() == Transport::State::kConnected && sctpB->state() == Transport::State::kConnected;
    }));
  }
  ~SctpPair() {
    sctpA->Stop();
    sctpB->Stop();
    tapA->Stop();
    tapB->Stop();
    dtlsA->Stop();
    dtlsB->Stop();
  }
  std::shared_ptr<DataChannel> Open(const std::string& label, DataChannelInit init) {
    auto ch = std::make_shared<DataChannel>(label, init);
    ch->OnMessage([this](const DataChannelMessage& m) {
      std::lock_guard l(mu);
      echoed.push_back(m);
    });
    EXPECT_FALSE(sctpA->AddChannel(ch));
    return ch;
  }
  size_t Echoed() {
    std::lock_guard l(mu);
    return echoed.size();
  }

  MemoryLink link;
  std::unique_ptr<DtlsTransport> dtlsA, dtlsB;
  std::unique_ptr<Tap> tapA, tapB;  // each side's outgoing packets
  std::shared_ptr<SctpTransport> sctpA, sctpB;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> remote;
  std::vector<DataChannelMessage> echoed;
};

TEST(SctpTransportTest, ChannelsOpenWithTheirOptionsAndEchoEverySize) {
  SctpPair p;
  // One created before the association is up, the rest after.
  auto early = p.Open("qz.control.v1", {});
  p.Start();
  auto pointer = p.Open("qz.pointer.v1", {.ordered = false, .maxRetransmits = 0});
  auto files = p.Open("qz.files.v1", {});
  for (auto* ch : {early.get(), pointer.get(), files.get()})
    ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; })) << ch->Label();
  {
    std::lock_guard l(p.mu);
    ASSERT_EQ(p.remote.size(), 3u);
    EXPECT_EQ(p.remote[0]->Label(), "qz.control.v1");
    EXPECT_EQ(p.remote[1]->Label(), "qz.pointer.v1");
    EXPECT_EQ(p.remote[1]->Options().ordered, false);
    EXPECT_EQ(p.remote[1]->Options().maxRetransmits, 0);
    EXPECT_EQ(p.remote[2]->Options().maxRetransmits, std::nullopt);
  }
  // The DTLS server's channels use odd streams.
  EXPECT_EQ(*early->ID() % 2, 1);

  const size_t sizes[] = {0, 1024, 65536, 256 * 1024};
  size_t expected = 0;
  for (size_t n : sizes) {
    Bytes bin(n);
    for (size_t i = 0; i < n; i++) bin[i] = static_cast<uint8_t>(i * 7);
    std::string text(n, 'x');
    ASSERT_FALSE(files->Send(bin));
    ASSERT_FALSE(files->SendText(text));
    expected += 2;
    ASSERT_TRUE(WaitFor([&] { return p.Echoed() == expected; })) << n;
    std::lock_guard l(p.mu);
    EXPECT_FALSE(p.echoed[expected - 2].isString);
    EXPECT_EQ(p.echoed[expected - 2].data, bin);
    EXPECT_TRUE(p.echoed[expected - 1].isString);
    EXPECT_EQ(p.echoed[expected - 1].data.size(), n);
  }
  ASSERT_FALSE(pointer->SendText("{\"type\":\"move\"}"));
  ASSERT_TRUE(WaitFor([&] { return p.Echoed() == expected + 1; }));
  EXPECT_TRUE(WaitFor([&] { return files->BufferedAmount() == 0; }));
}

TEST(SctpTransportTest, SendRefusesOversizeAndClosedChannels) {
  SctpPair p;
  p.Start();
  auto ch = p.Open("c", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  base::Error big = ch->Send(Bytes(DataChannel::kMaxMessageSize + 1));
  ASSERT_TRUE(big);
  EXPECT_NE(big.Text().find("limit"), std::string::npos);
  std::atomic<bool> closed{false};
  ch->OnClose([&] { closed = true; });
  ch->Close();
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  {
    std::lock_guard l(p.mu);
    ASSERT_TRUE(WaitFor([&] { return p.remote[0]->ReadyState() == DataChannelState::kClosed; }));
  }
  EXPECT_TRUE(ch->SendText("late"));
}

// A peer that takes small messages only (RFC 8841): what is larger is refused
// on send with the limit named, before anything reaches the association.
TEST(SctpTransportTest, SendKeepsToThePeersMaxMessageSize) {
  SctpPair p(std::chrono::seconds(1), 1000);
  p.Start();
  auto ch = p.Open("c", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  ASSERT_FALSE(ch->Send(Bytes(1000, 1)));
  ASSERT_FALSE(ch->SendText(std::string(1000, 'x')));
  for (base::Error err : {ch->Send(Bytes(1001, 1)), ch->SendText(std::string(1001, 'x'))}) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("above the 1000-byte limit"), std::string::npos) << err.Text();
  }
  ASSERT_TRUE(WaitFor([&] { return p.Echoed() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return ch->BufferedAmount() == 0; }));
}

TEST(SctpTransportTest, QueuesManyMegabytesWithoutRefusingAndDrains) {
  SctpPair p;
  // The peer's acknowledgements are held back while the sends queue, so how
  // much stays buffered does not depend on how fast the peer drains.
  std::atomic<bool> hold{false};
  p.link.b.drop = [&hold](ByteView) { return hold.load(); };
  p.Start();
  auto ch = p.Open("bulk", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  Bytes chunk(64 * 1024, 0x5a);
  hold = true;
  // 16 MiB at once: far beyond usrsctp's buffer, all of it taken.
  for (int i = 0; i < 256; i++) ASSERT_FALSE(ch->Send(chunk)) << i;
  EXPECT_GT(ch->BufferedAmount(), 8u << 20);
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return p.Echoed() == 256; }, std::chrono::seconds(60))) << p.Echoed();
  EXPECT_TRUE(WaitFor([&] { return ch->BufferedAmount() == 0; }));
}

TEST(SctpTransportTest, StopClosesChannelsOnBothSides) {
  SctpPair p;
  p.Start();
  auto ch = p.Open("c", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  p.sctpA->Stop();
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
  std::lock_guard l(p.mu);
  ASSERT_TRUE(WaitFor([&] { return p.remote[0]->ReadyState() == DataChannelState::kClosed; }));
}

TEST(SctpTransportTest, StopWhileOtherThreadsSendAndResetStreams) {
  SctpPair p;
  p.Start();
  auto ch = p.Open("c", {});
  auto other = p.Open("d", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  ASSERT_TRUE(WaitFor([&] { return other->ReadyState() == DataChannelState::kOpen; }));
  std::atomic<int> sent{0};
  std::jthread sender([&](std::stop_token st) {
    Bytes chunk(16 * 1024, 0x11);
    while (!st.stop_requested()) {
      if (!ch->Send(chunk)) sent++;
    }
  });
  std::jthread beat([&](std::stop_token st) {
    while (!st.stop_requested()) (void)p.sctpA->RequestHeartbeat();
  });
  ASSERT_TRUE(WaitFor([&] { return sent.load() > 100; }));
  std::jthread closer([&] { other->Close(); });
  p.sctpA->Stop();
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
  EXPECT_TRUE(ch->Send(Bytes(1)));
  EXPECT_FALSE(p.sctpA->RequestHeartbeat());
  EXPECT_TRUE(p.sctpA->Start());  // a stopped association stays stopped
}

// One thread running posted closures in order, as the agent's loop and a
// page's script each do.
class PostLoop {
 public:
  PostLoop() : thread_([this](std::stop_token st) { run(st); }) {}
  ~PostLoop() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (cv_.wait(l, st, [&] { return !queue_.empty(); })) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::jthread thread_;
};

// The browser's way with the channels a computer opens: it sends on each at
// its open, from its own thread, and the computer answers each message from
// its loop once it sees the channel open. Every round sees every answer.
TEST(SctpTransportTest, MessagesSentAtOpenAreAnsweredEveryRound) {
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(round);
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> failures;  // guarded by mu
    auto fail = [&](std::string what) {
      std::lock_guard l(mu);
      failures.push_back(std::move(what));
    };
    PostLoop agent, page;  // stopped after the pair, before what they touch
    SctpPair p(std::chrono::seconds(1), DataChannel::kMaxMessageSize, [&](std::shared_ptr<DataChannel> ch) {
      std::weak_ptr<DataChannel> weak = ch;
      ch->OnOpen([&, weak] {
        page.Post([&, weak] {
          auto c = weak.lock();
          if (!c) return;
          if (base::Error err = c->SendText("{\"type\":\"challenge\"}")) fail("page: " + err.Text());
        });
      });
      ch->OnMessage([&](const DataChannelMessage&) { answered++; });
    });
    std::vector<std::shared_ptr<DataChannel>> channels;
    for (const char* label : {"control", "terminal", "pointer", "files"}) {
      DataChannelInit init;
      if (std::string(label) == "pointer") init = {.ordered = false, .maxRetransmits = 0};
      auto ch = std::make_shared<DataChannel>(label, init);
      std::weak_ptr<DataChannel> weak = ch;
      ch->OnMessage([&, weak](const DataChannelMessage&) {
        agent.Post([&, weak] {
          auto c = weak.lock();
          if (!c) return;
          if (c->ReadyState() != DataChannelState::kOpen) {
            fail(c->Label() + ": a message came while the channel was " + DataChannelStateName(c->ReadyState()));
          } else if (base::Error err = c->SendText("{\"type\":\"proof\"}")) {
            fail("agent: " + err.Text());
          }
        });
      });
      ASSERT_FALSE(p.sctpA->AddChannel(ch));
      channels.push_back(ch);
    }
    p.Start();
    bool all = WaitFor([&] { return answered.load() == 4; });
    std::lock_guard l(mu);
    ASSERT_TRUE(all && failures.empty()) << answered.load() << " answered; "
                                         << (failures.empty() ? "" : failures.front());
  }
}

// A peer sends on a channel once it has taken the channel's open, so its
// first message can come before its acknowledgement: unordered, past the
// lost packet that carried the acknowledgement. That message opens the
// channel, and the answer to it goes out at once.
TEST(SctpTransportTest, MessageBeforeTheAcknowledgementOpensTheChannel) {
  std::atomic<int> answers{0};
  SctpPair p(std::chrono::seconds(1), DataChannel::kMaxMessageSize, [&](std::shared_ptr<DataChannel> ch) {
    DataChannel* raw = ch.get();
    ch->OnOpen([raw] {
      base::Error err = raw->SendText("hello");
      EXPECT_FALSE(err) << err.Text();
    });
    ch->OnMessage([&](const DataChannelMessage&) { answers++; });
  });
  std::atomic<bool> dropped{false};
  p.tapB->drop = [&](ByteView packet) { return CarriesDcepAck(packet) && !dropped.exchange(true); };
  p.Start();
  auto ch = std::make_shared<DataChannel>("pointer", DataChannelInit{.ordered = false, .maxRetransmits = 0});
  std::atomic<DataChannelState> stateAtMessage{DataChannelState::kClosed};
  ch->OnMessage([&, raw = ch.get()](const DataChannelMessage&) {
    stateAtMessage = raw->ReadyState();
    base::Error err = raw->SendText("answer");
    EXPECT_FALSE(err) << err.Text();
  });
  ASSERT_FALSE(p.sctpA->AddChannel(ch));
  ASSERT_TRUE(WaitFor([&] { return answers.load() == 1; })) << DataChannelStateName(stateAtMessage.load());
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(stateAtMessage.load(), DataChannelState::kOpen);
}

// Each message ends with a chunk that asks the peer to acknowledge at once
// (the I bit): a browser otherwise holds its acknowledgement of a lone
// status message 200 ms, and our timers tick finely while it is outstanding.
TEST(SctpTransportTest, EachMessageAsksForAnImmediateAcknowledgement) {
  SctpPair p;
  std::mutex mu;
  std::vector<uint8_t> flags;
  p.tapB->drop = [&](ByteView packet) {
    std::lock_guard l(mu);
    for (uint8_t f : MessageChunkFlags(packet)) flags.push_back(f);
    return false;
  };
  p.Start();
  auto ch = p.Open("control", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  ASSERT_FALSE(ch->SendText("small"));
  ASSERT_FALSE(ch->Send(std::vector<uint8_t>(5000, 7)));  // several chunks
  ASSERT_TRUE(WaitFor([&] { return p.Echoed() == 2; }));
  std::lock_guard l(mu);
  constexpr uint8_t kImmediate = 0x08, kEnd = 0x01;
  int ends = 0;
  for (uint8_t f : flags) {
    if (f & kEnd) {
      ends++;
      EXPECT_TRUE(f & kImmediate) << "flags " << int(f);
    }
  }
  EXPECT_EQ(ends, 2);
}

// Only the DTLS client starts the association: the server answers its INIT
// instead of crossing it with one of its own, and a lost INIT is sent again.
TEST(SctpTransportTest, OnlyTheDtlsClientSendsInit) {
  constexpr uint8_t kInit = 1, kInitAck = 2;
  std::mutex mu;
  std::vector<uint8_t> fromA, fromB;  // each packet's first chunk type
  std::atomic<bool> droppedInit{false};
  SctpPair p;  // after what its taps write to: the closing ABORTs pass them
  p.tapA->drop = [&](ByteView packet) {
    std::lock_guard l(mu);
    if (packet.size() > 12) fromA.push_back(packet[12]);
    return false;
  };
  p.tapB->drop = [&](ByteView packet) {
    std::lock_guard l(mu);
    if (packet.size() > 12) fromB.push_back(packet[12]);
    return packet.size() > 12 && packet[12] == kInit && !droppedInit.exchange(true);
  };
  p.Start();
  auto ch = p.Open("control", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  ASSERT_FALSE(ch->SendText("after the handshake"));
  ASSERT_TRUE(WaitFor([&] { return p.Echoed() == 1; }));
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(fromA.begin(), fromA.end(), kInit), 0);
  EXPECT_EQ(std::count(fromA.begin(), fromA.end(), kInitAck), 1);
  EXPECT_EQ(std::count(fromB.begin(), fromB.end(), kInit), 2) << "the lost one and its retransmission";
}

// A worker held up in a channel's callback is described: the event it is
// on, what waits behind it and each channel; an idle one is not.
TEST(SctpTransportTest, StallReportDescribesAHeldWorker) {
  SctpPair p;
  p.Start();
  auto ch = p.Open("control", {});
  ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
  EXPECT_EQ(p.sctpA->StallReport(std::chrono::steady_clock::now() + std::chrono::hours(1)), "");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;  // guarded by mu
  ch->OnMessage([&](const DataChannelMessage&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  ASSERT_FALSE(ch->SendText("first"));
  ASSERT_FALSE(ch->SendText("second"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(p.sctpA->StallReport(now), "");  // not yet long enough
  ASSERT_TRUE(WaitFor([&] {
    return p.sctpA->StallReport(now + SctpTransport::kStallAfter).find(", 6 bytes of messages") != std::string::npos;
  })) << p.sctpA->StallReport(now + SctpTransport::kStallAfter);
  std::string report = p.sctpA->StallReport(now + SctpTransport::kStallAfter);
  EXPECT_NE(report.find("on a data event for"), std::string::npos) << report;
  EXPECT_NE(report.find("control on stream 1 open"), std::string::npos) << report;
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return p.sctpA->StallReport(now + std::chrono::hours(1)).empty(); }));
}

// Associations follow one another, each stopped with data in flight. A new
// one may be made where the memory of a stopped one was, while usrsctp still
// holds the stopped one's endpoint: each must still start (it once failed to
// bind, "Address already in use", seen under ThreadSanitizer).
TEST(SctpTransportTest, AssociationsStartOneAfterAnother) {
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    SctpPair p;
    p.Start();
    auto ch = p.Open("c", {});
    ASSERT_TRUE(WaitFor([&] { return ch->ReadyState() == DataChannelState::kOpen; }));
    for (int i = 0; i < 50; i++) ASSERT_FALSE(ch->Send(Bytes(16 * 1024, 1)));
  }
}

TEST(SctpTransportTest, HeartbeatOnRequestIsAnsweredAtOnce) {
  // Periodic heartbeats far apart: only the requested one can draw an answer.
  SctpPair p(std::chrono::seconds(60));
  p.Start();
  // Let the set-up's last acknowledgements pass.
  uint64_t seen = p.link.b.sent.load();
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = p.link.b.sent.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  for (int i = 0; i < 3; i++) {
    uint64_t before = p.link.b.sent.load();
    ASSERT_TRUE(p.sctpA->RequestHeartbeat()) << i;
    EXPECT_TRUE(WaitFor([&] { return p.link.b.sent.load() > before; }, std::chrono::seconds(2))) << i;
  }
  p.sctpA->Stop();
  EXPECT_FALSE(p.sctpA->RequestHeartbeat());
}

TEST(SctpReassemblyTest, MessagesPastTheLimitsAreDiscardedToTheirEnd) {
  struct Piece {
    uint16_t stream;
    std::string data;
    bool end;
    const char* want;  // "" incomplete or swallowed, "!" an error, else the whole message
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // At most 10 bytes a message and 16 waiting on all streams.
  const Case cases[] = {
      {"whole in one piece", {{1, "hello", true, "hello"}}},
      {"joined at the limit",
       {{1, "01234", false, ""}, {1, "56789", true, "0123456789"}, {1, "next", true, "next"}}},
      {"one past the limit, then more of it",
       {{1, "01234", false, ""},
        {1, "567890", false, "!"},
        {1, "tail", false, ""},
        {1, "end", true, ""},
        {1, "next", true, "next"}}},
      {"past the limit in its last piece", {{1, "0123", false, ""}, {1, "4567890", true, "!"}, {1, "x", true, "x"}}},
      {"a single piece past the limit", {{1, "01234567890", true, "!"}, {1, "ok", true, "ok"}}},
      {"other streams go on",
       {{1, "aaaa", false, ""}, {2, "bbbbbbbbbbb", false, "!"}, {1, "aa", true, "aaaaaa"}, {2, "b", true, ""}}},
      {"one past the total",
       {{1, "aaaaaaaa", false, ""},
        {2, "bbbbbbb", false, ""},
        {3, "cc", false, "!"},
        {3, "c", true, ""},
        {1, "a", true, "aaaaaaaaa"},
        {2, "b", true, "bbbbbbbb"},
        {3, "ccc", true, "ccc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SctpReassembly r(10, 16);
    for (size_t i = 0; i < c.pieces.size(); i++) {
      SCOPED_TRACE(i);
      const Piece& p = c.pieces[i];
      auto got = r.Add(p.stream, ByteView(reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size()), p.end);
      std::string want = p.want;
      if (want == "!") {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().Text().find("dropped"), std::string::npos) << got.error().Text();
      } else {
        ASSERT_TRUE(got.ok()) << got.error().Text();
        if (want.empty()) {
          EXPECT_FALSE(got->has_value());
        } else {
          ASSERT_TRUE(got->has_value());
          EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), want);
        }
      }
    }
    EXPECT_EQ(r.Waiting(), 0u);
  }
}

TEST(SctpReassemblyTest, DroppedStreamStartsAfresh) {
  SctpReassembly r(10, 16);
  auto piece = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(r.Add(4, piece("stale"), false).ok());
  EXPECT_EQ(r.Waiting(), 5u);
  r.Drop(4);
  EXPECT_EQ(r.Waiting(), 0u);
  auto got = r.Add(4, piece("fresh"), true);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "fresh");
}

TEST(DcepTest, ParsesOpenAndRefusesMalformed) {
  DcepOpen open{DcepChannelType::kPartialReliableRexmitUnordered, 256, 3, "qz.cursor.v1", "proto"};
  auto m = ParseDcep(MarshalDcepOpen(open));
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->type, DcepMessage::Type::kOpen);
  EXPECT_EQ(m->open.channelType, open.channelType);
  EXPECT_EQ(m->open.priority, 256);
  EXPECT_EQ(m->open.reliability, 3u);
  EXPECT_EQ(m->open.label, "qz.cursor.v1");
  EXPECT_EQ(m->open.protocol, "proto");
  EXPECT_EQ(ParseDcep(MarshalDcepAck())->type, DcepMessage::Type::kAck);

  Bytes truncated = MarshalDcepOpen(open);
  truncated.pop_back();
  Bytes badType = MarshalDcepOpen(open);
  badType[1] = 0x07;
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "empty"},
      {"unknown message", {0x09}, "unknown message type"},
      {"short header", {0x03, 0, 0, 0}, "shorter than"},
      {"label past end", truncated, "run past"},
      {"channel type", badType, "unknown channel type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDcep(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace rtc
