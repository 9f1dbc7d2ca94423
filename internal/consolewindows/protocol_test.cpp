#include "internal/consolewindows/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "internal/base/json.h"
#include "internal/consolewindows/test_loopback.h"

namespace consolewindows {
namespace {

using ::testing::HasSubstr;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Everything the peer sends until it closes its side.
std::string drain(Channel& c) {
  std::string out;
  uint8_t b;
  while (!c.Transport().ReadFull({&b, 1})) out.push_back(static_cast<char>(b));
  return out;
}

TEST(Handshake, Tokens) {
  struct Case {
    const char* name;
    std::string clientToken;
    std::string hostToken;
    std::string clientError;  // "" when accepted
  };
  const std::string t128(128, 'k');
  std::string lastDiffers = t128;
  lastDiffers.back() = 'x';
  const Case cases[] = {
      {"128 bytes", t128, t128, ""},
      {"one byte", "a", "a", ""},
      {"last byte differs", lastDiffers, t128, "console-host authentication rejected"},
      {"129 bytes", std::string(129, 'k'), std::string(129, 'k'), "invalid console-host token"},
      {"empty", "", "x", "invalid console-host token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair p = UnprovenPair();
    base::Error hostErr;
    std::thread host([&] { hostErr = ServerHandshake(p.server, c.hostToken); });
    base::Error err = ClientHandshake(p.client, c.clientToken);
    if (err) p.client.Close();  // a refusing client goes away
    host.join();
    if (c.clientError.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(hostErr) << hostErr.Text();
    } else {
      EXPECT_EQ(err.Text(), c.clientError);
      // The host never got a proof: it saw the client go away.
      EXPECT_TRUE(hostErr);
    }
  }
}

TEST(Handshake, OverlongTokenSendsNothing) {
  ChannelPair p = UnprovenPair();
  EXPECT_EQ(ClientHandshake(p.client, std::string(129, 't')).Text(), "invalid console-host token");
  p.client.Close();
  EXPECT_EQ(drain(p.server), "");
}

TEST(Handshake, HostRefusesAWrongClientProofAndSendsNothing) {
  ChannelPair p = UnprovenPair();
  base::Error hostErr;
  std::thread host([&] { hostErr = ServerHandshake(p.server, "secret"); });
  uint8_t nonce[kNonceBytes] = {1, 2, 3};
  ASSERT_FALSE(p.client.Transport().Write(nonce));
  uint8_t answer[kNonceBytes + 32];
  ASSERT_FALSE(p.client.Transport().ReadFull(answer));
  // Echoing the host's own proof back is not the client's proof.
  ASSERT_FALSE(p.client.Transport().Write({answer + kNonceBytes, 32}));
  host.join();
  EXPECT_EQ(hostErr.Text(), "console-host authentication failed");
  p.server.Close();
  EXPECT_EQ(drain(p.client), "");
}

TEST(Handshake, ClientRefusesAFakeHost) {
  struct Case {
    const char* name;
    std::string sent;  // what the fake host answers to the client's nonce
  };
  const std::vector<Case> cases = {
      {"wrong proof", std::string(64, 'p')},
      // A length field the size of a huge record, then junk: read as the
      // nonce and proof it has to be, never as a length.
      {"huge length first", std::string("\xFF\xFF\xFF\xFF", 4) + std::string(60, 'j')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair p = UnprovenPair();
    std::string received;
    std::thread fake([&] {
      uint8_t nonce[kNonceBytes];
      if (p.server.Transport().ReadFull(nonce)) return;
      (void)p.server.Transport().Write(bytes(c.sent));
      received = drain(p.server);
    });
    EXPECT_EQ(ClientHandshake(p.client, "secret").Text(), "console-host authentication rejected");
    p.client.Close();
    fake.join();
    EXPECT_EQ(received, "") << "the client sent its proof to a host that did not prove itself";
  }
}

TEST(Handshake, ClientRefusesAHostThatWithholdsTheFinalByte) {
  // A relay to a real host that passes its proof on but turns the final 1
  // into a 0.
  ChannelPair front = UnprovenPair();
  ChannelPair back = UnprovenPair();
  std::thread host([&] { (void)ServerHandshake(back.server, "secret"); });
  std::thread relay([&] {
    uint8_t nonce[kNonceBytes], answer[kNonceBytes + 32], proof[32], last;
    if (front.server.Transport().ReadFull(nonce) || back.client.Transport().Write(nonce)) return;
    if (back.client.Transport().ReadFull(answer) || front.server.Transport().Write(answer)) return;
    if (front.server.Transport().ReadFull(proof) || back.client.Transport().Write(proof)) return;
    if (back.client.Transport().ReadFull({&last, 1})) return;
    EXPECT_EQ(last, 1);
    last = 0;
    (void)front.server.Transport().Write({&last, 1});
  });
  EXPECT_EQ(ClientHandshake(front.client, "secret").Text(), "console-host authentication rejected");
  relay.join();
  host.join();
}

std::vector<uint8_t> lengthField(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

TEST(RequestFrame, Lengths) {
  // A sealed frame's length is its record's plus the open span's place and
  // the 16-byte tag.
  for (uint32_t sealed : {0u, 24u, 65536u + 25u}) {
    SCOPED_TRACE(sealed);
    ChannelPair p = SealedPair();
    ASSERT_FALSE(p.client.Transport().Write(lengthField(sealed)));
    EXPECT_EQ(ReadRequest(p.server).error().Text(), "invalid console-host request length");
  }
  for (size_t length : {size_t{1}, size_t{65536}}) {
    SCOPED_TRACE(length);
    ChannelPair p = SealedPair();
    std::string text(length, '{');
    std::span<const uint8_t> parts[1] = {bytes(text)};
    std::thread writer([&] { EXPECT_FALSE(p.client.WriteRecord(parts, kMaxRequestBytes, "too large")); });
    auto got = ReadRequest(p.server);
    writer.join();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, text);
  }
}

TEST(RequestFrame, TooLargeSendsNothing) {
  ChannelPair p = SealedPair();
  Request r;
  r.Method = "text";
  r.Text = std::string(70000, 'a');
  EXPECT_EQ(WriteRequest(p.client, r).Text(), "console-host request is too large");
  p.client.Close();
  EXPECT_EQ(drain(p.server), "");
}

TEST(RequestRecord, EveryKeyWrittenWithZeroValues) {
  Request r;
  r.Method = "capture";
  auto j = base::ParseJson(EncodeRequest(r));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(base::DumpCompact(*j),
            R"({"Method":"capture","Code":"","X":0,"Y":0,"Button":0,"Width":0,"Height":0,)"
            R"("Down":false,"OwnerControl":false,"DeltaX":0.0,"DeltaY":0.0,)"
            R"("Modifiers":{"Present":false,"Ctrl":false,"Alt":false,"Shift":false,"Meta":false,"NumLock":null},)"
            R"("DisplayID":0,"Text":""})");
}

TEST(RequestRecord, RoundTrip) {
  Request r;
  r.Method = "key";
  r.Code = "KeyA";
  r.X = -1000000;
  r.Y = 1000000;
  r.Button = 4;
  r.Width = 32768;
  r.Height = 1;
  r.Down = true;
  r.OwnerControl = true;
  r.DeltaX = -1.5;
  r.DeltaY = 1e-3;
  r.Modifiers = {.Present = true, .Ctrl = true, .Alt = false, .Shift = true, .Meta = true, .NumLock = false};
  r.DisplayID = 0x7FFFFFFF;
  r.Text = "h\xC3\xA9llo\n";
  auto back = DecodeRequest(EncodeRequest(r));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, r);
}

TEST(RequestRecord, RefusedTexts) {
  // A whole record with one key changed or taken out.
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is missing
  };
  const Case cases[] = {
      {"Method", "5"},
      {"X", "1.5"},
      {"X", "\"1\""},
      {"Y", "18446744073709551615"},
      {"Down", "1"},
      {"DeltaX", "null"},
      {"Modifiers", "[]"},
      {"Modifiers", "null"},
      {"Text", "{\"a\":1}"},
      {"Method", nullptr},
      {"Text", nullptr},
      {"Modifiers", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "missing"));
    auto j = base::ParseJson(EncodeRequest(Request{}));
    ASSERT_TRUE(j.ok());
    if (c.value) {
      auto v = base::ParseJson(c.value);
      ASSERT_TRUE(v.ok());
      (*j)[c.key] = *v;
    } else {
      j->erase(c.key);
    }
    EXPECT_EQ(DecodeRequest(base::DumpCompact(*j)).error().Text(), "invalid console-host request");
  }
  for (const Case& c : {Case{"NumLock", "\"on\""}, Case{"NumLock", nullptr}, Case{"Ctrl", nullptr}}) {
    SCOPED_TRACE(std::string("Modifiers.") + c.key);
    auto j = base::ParseJson(EncodeRequest(Request{}));
    ASSERT_TRUE(j.ok());
    if (c.value) {
      (*j)["Modifiers"][c.key] = *base::ParseJson(c.value);
    } else {
      (*j)["Modifiers"].erase(c.key);
    }
    EXPECT_EQ(DecodeRequest(base::DumpCompact(*j)).error().Text(), "invalid console-host request");
  }
  for (const char* text : {"[1]", "not json", "{}"}) {
    EXPECT_EQ(DecodeRequest(text).error().Text(), "invalid console-host request") << text;
  }
  std::string deep(200, '[');
  EXPECT_EQ(DecodeRequest(R"({"Modifiers":)" + deep).error().Text(), "invalid console-host request");
  // A number beyond a double's range is no finite delta.
  std::string text = EncodeRequest(Request{});
  text.replace(text.find("\"DeltaY\":0.0"), 12, "\"DeltaY\":1e400");
  EXPECT_EQ(DecodeRequest(text).error().Text(), "invalid console-host request");
}

Response everyField(std::span<const uint8_t> frame) {
  Response r;
  r.Error = "some error";
  r.Transition = true;
  r.Caps = {.Screen = true, .Input = true, .TypesText = true, .Restricted = true,
            .ClipboardUnavailable = true, .Resizable = true, .Session = "windows",
            .Server = "DXGI Desktop Duplication", .Problem = "p"};
  r.Screen = {.Width = 3840, .Height = 2160, .Name = "Main", .Resized = true, .Scale = 2};
  r.Frame = frame;
  r.Width = 3840;
  r.Height = 2160;
  r.Stride = 3840 * 4;
  r.X = -5;
  r.Y = 1 << 20;
  r.OK = true;
  r.Damage = 0.000001;
  r.Cursor = {.Serial = UINT64_MAX, .Width = 2, .Height = 1, .HotX = 1, .HotY = 0,
              .Pixels = {0xFF000000u, 0x80FFFFFFu}};
  r.Text = "Winlogon";
  r.Serial = 0;
  desktop::Display a{.ID = 7, .Name = "Left", .Width = 1920, .Height = 1080, .Scale = 1, .IsMain = true,
                     .Virtual = false, .Rotation = 90, .X = -1920, .Y = 0};
  desktop::Display b = a;
  b.ID = 8;
  b.Name = "Right";
  b.IsMain = false;
  b.Virtual = true;
  r.Displays = {a, b};
  r.SelectedDisplay = b;
  r.DisplayNotice = "display-disconnected";
  return r;
}

void expectSame(const Response& a, const Response& b) {
  EXPECT_EQ(a.Error, b.Error);
  EXPECT_EQ(a.Transition, b.Transition);
  EXPECT_EQ(a.Caps, b.Caps);
  EXPECT_EQ(a.Screen, b.Screen);
  EXPECT_TRUE(std::equal(a.Frame.begin(), a.Frame.end(), b.Frame.begin(), b.Frame.end()));
  EXPECT_EQ(a.Width, b.Width);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_EQ(a.Stride, b.Stride);
  EXPECT_EQ(a.X, b.X);
  EXPECT_EQ(a.Y, b.Y);
  EXPECT_EQ(a.OK, b.OK);
  EXPECT_EQ(a.Damage, b.Damage);
  EXPECT_EQ(a.Cursor, b.Cursor);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Serial, b.Serial);
  EXPECT_EQ(a.Displays, b.Displays);
  EXPECT_EQ(a.SelectedDisplay, b.SelectedDisplay);
  EXPECT_EQ(a.DisplayNotice, b.DisplayNotice);
  EXPECT_EQ(a.FramePart, b.FramePart);
  if (a.FramePart) {
    EXPECT_EQ(a.FrameLength, b.FrameLength);
    EXPECT_EQ(a.FrameOffset, b.FrameOffset);
  }
}

TEST(ResponseRecord, APartOfAPictureMustLieWithinIt) {
  uint8_t pix[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    bool part;
    uint64_t length, offset;
    bool decodes;
  };
  const Case cases[] = {
      {true, 32, 24, true},  {true, 8, 0, true},    {true, 32, 25, false},
      {true, 7, 0, false},   {true, uint64_t{kMaxRecordBytes} + 1, 0, false},
      {false, 0, 0, true},  // a whole picture's length is its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " " << c.length << " " << c.offset);
    Response r = everyField(pix);
    r.FramePart = c.part;
    r.FrameLength = c.length;
    r.FrameOffset = c.offset;
    // Kept: the decoded Frame points into it.
    const std::vector<uint8_t> record = EncodeResponse(r);
    Response out;
    base::Error err = DecodeResponse(record, out);
    EXPECT_EQ(!err, c.decodes) << err.Text();
    if (!err) expectSame(out, r);
  }
}

TEST(ResponseRecord, EveryFieldRoundTripsWithA4KFrame) {
  std::vector<uint8_t> pixels(size_t{3840} * 2160 * 4);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  Response sent = everyField(pixels);
  ChannelPair p = SealedPair();
  base::Error writeErr;
  std::thread writer([&] { writeErr = WriteResponse(p.server, sent); });
  std::vector<uint8_t> buf;
  Response got;
  size_t n = 0;
  base::Error err = ReadResponse(p.client, buf, got, &n);
  writer.join();
  ASSERT_FALSE(writeErr) << writeErr.Text();
  ASSERT_FALSE(err) << err.Text();
  expectSame(got, sent);
  EXPECT_GT(n, pixels.size());
  EXPECT_LE(n, size_t{kMaxRecordBytes} + 4 + kOpenSpanHeaderBytes + kSealTagBytes);
  // The frame is read in place, not copied out of the receive buffer.
  EXPECT_GE(got.Frame.data(), buf.data());
  EXPECT_LE(got.Frame.data() + got.Frame.size(), buf.data() + buf.size());
}

TEST(ResponseRecord, TooLargeIsRefusedByTheWriter) {
  // Only the size is looked at: a span over memory that is never read.
  static uint8_t one;
  Response r;
  r.Frame = {&one, size_t{kMaxRecordBytes}};
  ChannelPair p = SealedPair();
  EXPECT_EQ(WriteResponse(p.server, r).Text(), "console-host record is too large");
}

TEST(ResponseRecord, FrameLengths) {
  for (uint32_t length : {0u, 24u, kMaxRecordBytes + 25, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    ChannelPair p = SealedPair();
    ASSERT_FALSE(p.server.Transport().Write(lengthField(length)));
    std::vector<uint8_t> buf;
    Response got;
    EXPECT_EQ(ReadResponse(p.client, buf, got).Text(), "invalid console-host record length");
    EXPECT_EQ(buf.capacity(), 0u) << "allocated for a length it refused";
  }
}

TEST(ResponseRecord, MalformedRecordsAreRefused) {
  uint8_t pix[8] = {};
  const std::vector<uint8_t> good = EncodeResponse(everyField(pix));
  Response out;
  ASSERT_FALSE(DecodeResponse(good, out));

  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto with = [&](const char* name, auto change) {
    std::vector<uint8_t> r = good;
    change(r);
    cases.push_back({name, std::move(r)});
  };
  with("other version", [](auto& r) { r[0] = 2; });
  with("truncated", [](auto& r) { r.pop_back(); });
  with("trailing byte", [](auto& r) { r.push_back(0); });
  // The error's length claims more than the record holds.
  with("string past the end", [](auto& r) { r[1] = r[2] = r[3] = r[4] = 0xFF; });
  // Transition is the byte after the error text.
  with("bool of 2", [](auto& r) { r[1 + 4 + 10] = 2; });
  // Screen.Width, after the error, transition, six flags and three strings.
  size_t screen = 1 + 4 + 10 + 1 + 6 + (4 + 7) + (4 + 24) + (4 + 1);
  with("int beyond int32", [&](auto& r) { r[screen + 4] = 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    EXPECT_EQ(DecodeResponse(c.record, r).Text(), "invalid console-host record");
  }
}

TEST(ResponseRecord, ForgedCountIsRefused) {
  // A record with one display and one with none differ first at the count.
  Response one;
  one.Displays = {desktop::Display{.ID = 1}};
  std::vector<uint8_t> rec = EncodeResponse(one);
  const std::vector<uint8_t> none = EncodeResponse(Response{});
  size_t at = 0;
  while (at < none.size() && none[at] == rec[at]) at++;
  ASSERT_LT(at + 4, rec.size());
  rec[at] = rec[at + 1] = rec[at + 2] = rec[at + 3] = 0xFF;
  Response out;
  EXPECT_EQ(DecodeResponse(rec, out).Text(), "invalid console-host record");
}

}  // namespace
}  // namespace consolewindows

namespace consolewindows {
namespace {

// Two loopback pairs keyed alike: what `sent.server` seals can be read raw
// from `sent.client`, changed, and handed to `twin.client` through
// `twin.server`'s transport.
struct Tap {
  ChannelPair sent, twin;
};

Tap tapped() {
  Tap t{UnprovenPair(), UnprovenPair()};
  base::Nonce c{}, h{};
  c.fill(1);
  h.fill(2);
  for (ChannelPair* p : {&t.sent, &t.twin}) {
    EXPECT_FALSE(p->client.SetKeys("secret", c, h, true));
    EXPECT_FALSE(p->server.SetKeys("secret", c, h, false));
  }
  return t;
}

// One frame as it crossed the wire: its length and the rest.
std::vector<uint8_t> rawFrame(Channel& from) {
  uint8_t len[4];
  EXPECT_FALSE(from.Transport().ReadFull(len));
  uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  std::vector<uint8_t> frame(4 + n);
  std::copy(len, len + 4, frame.begin());
  EXPECT_FALSE(from.Transport().ReadFull({frame.data() + 4, n}));
  return frame;
}

TEST(OpenSpan, PixelsTravelAuthenticatedButTheRestSealed) {
  // A short span is checked in line; a long one is authenticated on the
  // sender's worker and checked on the reader's as it arrives.
  for (size_t length : {size_t{64 * 1024 + 7}, size_t{3 * 1024 * 1024 + 5}}) {
    std::vector<uint8_t> pixels(length);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 7 + 3);
    Response sent = everyField(pixels);
    sent.Error = "sealed-error-text";
    struct Case {
      const char* name;
      std::function<void(std::vector<uint8_t>&)> change;
      bool opens;
    };
    const size_t span = 12;  // where the span starts in the frame
    const Case cases[] = {
        {"as sent", [](std::vector<uint8_t>&) {}, true},
        {"the first pixel flipped", [&](std::vector<uint8_t>& f) { f[span] ^= 0x01; }, false},
        {"a pixel flipped", [&](std::vector<uint8_t>& f) { f[span + 1000] ^= 0x01; }, false},
        {"the last pixel flipped", [&](std::vector<uint8_t>& f) { f[span + length - 1] ^= 0x80; }, false},
        {"the span moved", [](std::vector<uint8_t>& f) { f[7] ^= 0x01; }, false},
        {"the span shortened", [](std::vector<uint8_t>& f) { f[11] ^= 0x01; }, false},
        {"the sealed part flipped", [&](std::vector<uint8_t>& f) { f[span + length + 20] ^= 0x01; }, false},
        {"the tag flipped", [](std::vector<uint8_t>& f) { f.back() ^= 0x01; }, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + k.name);
      Tap t = tapped();
      std::thread writer([&] { EXPECT_FALSE(WriteResponse(t.sent.server, sent)); });
      std::vector<uint8_t> frame = rawFrame(t.sent.client);
      writer.join();
      const std::string wire(frame.begin(), frame.end());
      EXPECT_NE(wire.find(std::string(pixels.begin(), pixels.end())), std::string::npos);
      EXPECT_EQ(wire.find("sealed-error-text"), std::string::npos);
      k.change(frame);
      ASSERT_FALSE(t.twin.server.Transport().Write(frame));
      std::vector<uint8_t> buf;
      Response got;
      base::Error err = ReadResponse(t.twin.client, buf, got);
      if (k.opens) {
        ASSERT_FALSE(err) << err.Text();
        expectSame(got, sent);
      } else {
        EXPECT_TRUE(base::Is(err, ErrRecordCheck)) << err.Text();
      }
    }
  }
}

TEST(OpenSpan, ALongSpanCheckedPieceByPieceAsItTrickles) {
  // The frame arrives in small pieces with pauses longer than the reader's
  // worker spins, so it checks each piece as it comes and sleeps between
  // them; a flipped byte in a piece it checked early still fails the record.
  const size_t length = 2 * 1024 * 1024 + 3;
  std::vector<uint8_t> pixels(length);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 5 + 1);
  const Response sent = everyField(pixels);
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "a byte early in the span flipped" : "as sent");
    Tap t = tapped();
    std::thread writer([&] { EXPECT_FALSE(WriteResponse(t.sent.server, sent)); });
    std::vector<uint8_t> frame = rawFrame(t.sent.client);
    writer.join();
    if (tamper) frame[12 + 70 * 1024] ^= 0x04;
    std::thread trickle([&] {
      const size_t piece = 96 * 1024;
      for (size_t off = 0; off < frame.size(); off += piece) {
        const size_t take = std::min(piece, frame.size() - off);
        if (t.twin.server.Transport().Write({frame.data() + off, take})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<uint8_t> buf;
    Response got;
    base::Error err = ReadResponse(t.twin.client, buf, got);
    trickle.join();
    if (tamper) {
      EXPECT_TRUE(base::Is(err, ErrRecordCheck)) << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
      expectSame(got, sent);
    }
  }
}

TEST(OpenSpan, LongSpansBackToBackAndACutMidway) {
  // Several long records on one pair in turn (the sender's worker is kept
  // and the two counts stay in step), then the connection cut in the middle
  // of one: both ends fail, and every thread they started ends with them.
  std::vector<uint8_t> pixels(4 * 1024 * 1024);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 11);
  ChannelPair p = SealedPair();
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    pixels[i] ^= 0xFF;
    const Response sent = everyField(pixels);
    std::thread writer([&] { EXPECT_FALSE(WriteResponse(p.server, sent)); });
    std::vector<uint8_t> buf;
    Response got;
    base::Error err = ReadResponse(p.client, buf, got);
    writer.join();
    ASSERT_FALSE(err) << err.Text();
    expectSame(got, sent);
  }
  // The reader takes a little of the next record and closes: the writer,
  // with its worker still authenticating, fails rather than hanging (the
  // record is longer than both socket buffers hold).
  std::vector<uint8_t> large(64 * 1024 * 1024, 0x3C);
  const Response sent = everyField(large);
  base::Error writeErr;
  std::thread writer([&] { writeErr = WriteResponse(p.server, sent); });
  std::vector<uint8_t> some(64 * 1024);
  ASSERT_FALSE(p.client.Transport().ReadFull(some));
  p.client.Close();
  writer.join();
  EXPECT_TRUE(writeErr);
  // And a reader whose peer goes away in the middle of a long span.
  const Response again = everyField(pixels);
  Tap t = tapped();
  std::thread w2([&] { EXPECT_FALSE(WriteResponse(t.sent.server, again)); });
  std::vector<uint8_t> frame = rawFrame(t.sent.client);
  w2.join();
  ASSERT_FALSE(t.twin.server.Transport().Write({frame.data(), frame.size() / 2}));
  t.twin.server.Close();
  std::vector<uint8_t> buf;
  Response got;
  base::Error err = ReadResponse(t.twin.client, buf, got);
  EXPECT_TRUE(base::Is(err, ErrEOF)) << err.Text();
}

TEST(OpenSpan, ARequestWithOneIsRefused) {
  ChannelPair p = SealedPair();
  const std::string text = EncodeRequest(Request{.Method = "text", .Text = "abc"});
  std::span<const uint8_t> parts[1] = {bytes(text)};
  std::thread writer([&] { EXPECT_FALSE(p.client.WriteRecord(parts, kMaxRequestBytes, "too large", size_t{0})); });
  auto got = ReadRequest(p.server);
  writer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrRecordCheck)) << got.error().Text();
}

}  // namespace
}  // namespace consolewindows
