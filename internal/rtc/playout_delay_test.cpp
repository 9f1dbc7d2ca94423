/*
 * Checks the bytes EncodePlayoutDelay makes and which packets the interceptor from
 * ConfigurePlayoutDelay stamps. The stream tests build a Rig, push packets through its chain with
 * Send, and read back from `wire` what reached the far end. The expected bytes there follow from
 * the 0 to 100 ms limits that Rig configures.
 */
#include "internal/rtc/playout_delay.h"

#include <gtest/gtest.h>

#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// For 1230 and 2560 ms the units are 0x07b and 0x100; packed as two 12-bit fields they read 07 b1
// 00, the middle byte holding the end of one and the start of the other.
TEST(PlayoutDelay, EncodesTwelveBitTensOfMilliseconds) {
  struct Case {
    PlayoutDelay delay;
    std::array<uint8_t, 3> bytes;
  } cases[] = {
      {{0ms, 0ms}, {0x00, 0x00, 0x00}},
      {{0ms, 100ms}, {0x00, 0x00, 0x0a}},
      {{10ms, 100ms}, {0x00, 0x10, 0x0a}},
      {{19ms, 109ms}, {0x00, 0x10, 0x0a}},               // rounded down
      {{1230ms, 2560ms}, {0x07, 0xb1, 0x00}},            // 123 and 256 units
      {{40950ms, 99999ms}, {0xff, 0xff, 0xff}},          // held at 12 bits
      {{-5ms, -1ms}, {0x00, 0x00, 0x00}},                // never negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay.min.count() << " " << c.delay.max.count());
    EXPECT_EQ(EncodePlayoutDelay(c.delay), c.bytes);
  }
}

struct Written {
  uint32_t timestamp;
  size_t extensions;
  // Empty when the header carried no playout delay.
  std::optional<std::vector<uint8_t>> delay;
};

// A chain with only the playout delay writer over a wire that keeps what the
// writer put into each header.
struct Rig {
  explicit Rig(StreamInfo info) {
    // An Error tests true on failure, hence EXPECT_FALSE. The interceptor must be in the registry
    // before Build makes the chain.
    EXPECT_FALSE(ConfigurePlayoutDelay(engine, reg, {0ms, 100ms}));
    auto built = reg.Build(clock);
    EXPECT_TRUE(built.ok());
    chain = *built;
    id = info.ExtensionId(kPlayoutDelayUri);
    // The lambda captures `this`, so a Rig must stay where it was constructed.
    write = chain->BindLocalStream(info, [this](const RtpHeader& h, std::span<const uint8_t>) {
      const auto* v = id > 0 ? h.GetExtension(static_cast<uint8_t>(id)) : nullptr;
      wire.push_back({h.timestamp, h.extensions.size(), v ? std::optional(*v) : std::nullopt});
      return base::Error();
    });
  }
  void Send(uint32_t timestamp, bool padding = false) {
    // A fresh header for each packet, so any extension seen on the wire was added by the chain.
    RtpHeader h;
    h.ssrc = 7;
    h.timestamp = timestamp;
    h.padding = padding;
    h.paddingSize = padding ? 255 : 0;
    ASSERT_FALSE(write(h, padding ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2}));
  }

  MediaEngine engine;
  InterceptorRegistry reg;
  base::FakeClock clock;
  std::shared_ptr<InterceptorChain> chain;
  RtpWriteFn write;
  int id = 0;
  std::vector<Written> wire;
};

// The MIME type stays a video one even for audio; the writer decides by `kind`.
StreamInfo streamWith(MediaKind kind, std::vector<RtpHeaderExtensionParameter> exts) {
  return StreamInfo{.ssrc = 7, .payloadType = 96, .kind = kind, .mimeType = "video/VP8", .clockRate = 90000,
                    .headerExtensions = std::move(exts)};
}

TEST(PlayoutDelay, OnlyTheFirstMediaPacketOfEachFrameCarriesIt) {
  Rig rig(streamWith(MediaKind::kVideo, {{kTransportCcUri, 1}, {kPlayoutDelayUri, 5}}));
  rig.Send(1000);
  rig.Send(1000);
  rig.Send(1000);
  rig.Send(1000, true);  // a probe's padding between frames
  // Padding never reaches the writer's timestamp check, so the padding at 4000 leaves 1000 as the
  // last timestamp and the first media packet at 4000 still opens a frame.
  rig.Send(4000, true);  // padding with a new timestamp opens no frame
  rig.Send(4000);
  rig.Send(4000);
  rig.Send(1000);        // a timestamp seen before, after another: a new frame
  const std::vector<uint8_t> value{0x00, 0x00, 0x0a};
  std::vector<bool> stamped;
  for (const Written& w : rig.wire) {
    stamped.push_back(w.delay.has_value());
    if (w.delay) {
      EXPECT_EQ(*w.delay, value);
    }
  }
  // One entry per Send above, in order; the true values are the first, sixth and eighth.
  EXPECT_EQ(stamped, (std::vector<bool>{true, false, false, false, false, true, false, true}));
}

TEST(PlayoutDelay, RegistersForVideoAndLeavesOtherStreamsAlone) {
  MediaEngine engine;
  InterceptorRegistry reg;
  ASSERT_FALSE(ConfigurePlayoutDelay(engine, reg, {}));
  ASSERT_EQ(engine.HeaderExtensions(MediaKind::kVideo).size(), 1u);
  EXPECT_EQ(engine.HeaderExtensions(MediaKind::kVideo)[0].uri, kPlayoutDelayUri);
  EXPECT_TRUE(engine.HeaderExtensions(MediaKind::kAudio).empty());

  // Not negotiated, or not video: the writer passes packets as they are.
  for (const StreamInfo& info : {streamWith(MediaKind::kVideo, {{kTransportCcUri, 1}}),
                                 streamWith(MediaKind::kAudio, {{kPlayoutDelayUri, 5}})}) {
    Rig rig(info);
    rig.Send(1000);
    rig.Send(2000);
    ASSERT_EQ(rig.wire.size(), 2u);
    // Zero even where transport-cc was negotiated, because this chain has no interceptor that
    // writes it.
    for (const Written& w : rig.wire) EXPECT_EQ(w.extensions, 0u);
  }
}

}  // namespace
}  // namespace rtc
