// The viewer page against a real session of this computer: the session runs
// in this test over the X11 desktop on an Xvfb of its own, with the real
// media parts and encoders, through the local agent server and coturn,
// relay only, all inside a network namespace of the test's own. Checks the
// quality modes on a screen that changes completely every frame, the
// pointer's shape, the clipboard both ways against an X client (xclip) and
// a display change of the run-time topology reaching the page.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spng.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "e2e/quality/x_client.h"
#include "e2e/rig/rig.h"
#include "internal/agent/loop.h"
#include "e2e/viewer/test_identity.h"
#include "internal/api/context.h"
#include "internal/api/websocket.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/desktop/windows.h"
#include "internal/platform/td/windows_state.h"
#include "internal/platform/td/xvfb.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/session.h"

namespace {

using namespace std::chrono_literals;
using namespace viewertest;

constexpr int kScreenW = 1366, kScreenH = 768;

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An RGBA PNG of noise, so it stays near w*h*4 bytes.
std::string NoisePNG(uint32_t w, uint32_t h) {
  std::mt19937 rng(7);
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  for (auto& b : pixels) b = uint8_t(rng());
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int err = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  void* out = err ? nullptr : spng_get_png_buffer(ctx, &len, &err);
  std::string s = out ? std::string(static_cast<char*>(out), len) : "";
  free(out);
  spng_ctx_free(ctx);
  return s;
}

// The PNG grown to `total` bytes by a private ancillary chunk before IEND,
// which decoders skip: a picture that stays valid at any size.
std::string PaddedPNG(const std::string& png, size_t total) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  const size_t kIend = 12, kChunkOverhead = 12;
  std::string chunk = "fiLl" + std::string(total - png.size() - kChunkOverhead, '\0');
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : chunk) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  return png.substr(0, png.size() - kIend) + be32(uint32_t(chunk.size() - 4)) + chunk + be32(crc) +
         png.substr(png.size() - kIend);
}

struct World {
  std::string skip;
  std::string dir;
  std::shared_ptr<EVP_PKEY> key;
  std::unique_ptr<td::Xvfb> x;
  std::unique_ptr<rig::Turn> turn;
  std::unique_ptr<rig::AgentServer> server;
  std::string base, wsBase;
  std::unique_ptr<rig::Browser> browser;
  std::unique_ptr<desktop::Desktop> desk;
  std::shared_ptr<session::EncoderFactory> encoders;
  std::unique_ptr<agent::Loop> loop;
  std::jthread loopThread;
};
World* world = nullptr;

struct CodecCase;

class QualityE2E : public ::testing::Test {
 protected:
  // The safe and balanced rate checks with the page asking for `codec`.
  void SafeAndBalanced(const CodecCase& codec);

  static void SetUpTestSuite() {
    world = new World();
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/node", "/usr/bin/turnserver", "/usr/bin/Xvfb",
                          "/usr/bin/xclip"}) {
      if (!rig::Executable(p)) {
        world->skip = std::string("needs ") + p;
        return;
      }
    }
    if (base::Error err = rig::EnterPrivateNetwork()) {
      world->skip = err.Text();
      return;
    }
    world->x = std::make_unique<td::Xvfb>(kScreenW, kScreenH);
    ASSERT_TRUE(world->x->ok()) << world->x->why();
    setenv("DISPLAY", world->x->display().c_str(), 1);
    world->key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
    world->dir = "/tmp/tavilo-quality-e2e-" + std::to_string(getpid());
    std::filesystem::create_directories(world->dir);
    auto turn = rig::Turn::Start();
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    world->turn = std::move(*turn);
    auto server = rig::AgentServer::Start(world->dir, PublicKey(world->key.get()));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    world->server = std::move(*server);
    world->base = world->server->Base();
    world->wsBase = world->server->WsBase();
    auto b = rig::Browser::Start(1, world->base + "/viewer?device=dev-1");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    world->browser = std::move(*b);
    auto d = desktop::OpenWindows({});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    world->desk = std::move(*d);
    world->encoders = session::NewEncoderFactory();
    world->loop = std::make_unique<agent::Loop>();
    world->loopThread = std::jthread([] { world->loop->Run(); });
  }
  static void TearDownTestSuite() {
    if (world) {
      if (world->loop) world->loop->Stop();
      if (world->loopThread.joinable()) world->loopThread.join();
      world->loop.reset();
      if (world->desk) world->desk->Close();
      world->desk.reset();
      world->browser.reset();
      if (world->server) world->server->Stop();
      if (!world->dir.empty()) std::filesystem::remove_all(world->dir);
    }
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_TRUE(world->browser);
    world->browser->ClearEvents();
  }
  void TearDown() override {
    ending = true;
    if (world && world->browser) (void)call("close");
    trickle = std::jthread();
    if (s) {
      world->loop->Call([this] {
        s->Stop();
        s.reset();
      });
    }
    if (host) host->Abort();
  }

  base::Result<base::Json> call(const std::string& fn, base::Json args = base::Json::array(),
                                std::chrono::milliseconds timeout = 20s) {
    return world->browser->Call("viewerCall", base::Json::array({fn, std::move(args)}), 0, timeout);
  }

  // The page connects and the session of this test answers it, up to acceptance.
  void Connect(const std::string& videoCodec = "") {
    api::Headers headers = {{"Authorization", "Bearer tok-1"}, {"X-Tavilo-Lifecycle", "1"},
                            {"X-Tavilo-Direct", "0"}, {"X-Tavilo-Heartbeat", "15"}, {"X-Tavilo-Paused", "0"},
                            {"X-Tavilo-Screen-Permission", "1"}, {"X-Tavilo-Input-Permission", "1"},
                            {"X-Tavilo-Terminal", "0"}};
    auto [ctx, cancel] = api::Context::Background().WithTimeout(10s);
    api::DialResult r = api::DialWebSocket(ctx, world->wsBase + "/api/devices/dev-1/socket?role=host", headers);
    cancel();
    ASSERT_TRUE(r.conn) << r.status << " " << r.err.Text();
    host = std::move(r.conn);
    host->Start([this](std::string m) { socket.Push(m); }, [](base::Error, int) {});
    ASSERT_TRUE(socket.Wait("host-ready", 5s));

    base::Json opts = {
        {"iceServers", base::Json::array({{{"urls", "turn:127.0.0.1:3478?transport=udp"}, {"username", "U"},
                                           {"credential", "P"}}})},
        {"surface", {{"fitMode", "Fit"}, {"displayMode", "mac"}, {"dpr", 1}, {"width", kScreenW},
                     {"height", kScreenH}}},
        {"capabilities", {{"cursorChannel", true}, {"cursorShapes", true}, {"clipboardProtocol", 2}}}};
    if (!videoCodec.empty()) opts["videoCodec"] = videoCodec;
    ASSERT_TRUE(call("connect", base::Json::array({opts})).ok());
    auto ready = socket.Wait("viewer-ready", 10s);
    ASSERT_TRUE(ready);
    sid = (*ready)["sessionID"];

    session::Options o;
    o.IceServers = {{{"turn:127.0.0.1:3478?transport=udp"}, "U", "P"}};
    o.IceTransportPolicy = "relay";
    o.Surface = (*ready)["surface"];
    o.Desktop = world->desk.get();
    o.Encoders = world->encoders;
    o.Host = {"linux", "amd64", "0.0.0-test"};
    o.Post = [](std::function<void()> fn) { world->loop->Post(std::move(fn)); };
    o.After = [](std::chrono::nanoseconds d, std::function<void()> fn) { return world->loop->After(d, std::move(fn)); };
    o.IdentityKey = world->key;
    o.DeviceID = "dev-1";
    o.SessionID = sid;
    o.TurnTrustFile = world->turn->CertFile();
    world->loop->Call([&] {
      s = session::New(std::move(o));
      s->OnSignal = [this](base::Json m) {
        m["sessionID"] = sid;
        host->TryWrite(base::DumpCompact(m), nullptr);
      };
      s->OnEnd = [this](const std::string& type, const std::string& message, const std::string& reason) {
        if (!ending) ADD_FAILURE() << "session ended: " << type << " " << reason << " " << message;
      };
      s->Start();
    });
    trickle = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        for (const char* type : {"answer", "ice-candidate"}) {
          if (auto m = socket.Wait(type, 20ms)) {
            world->loop->Post([this, m = *m] {
              if (s) s->HandleSignal(m);
            });
          }
        }
      }
    });
    // Generous: on a busy machine a lost handshake packet waits out growing resend timers.
    auto accepted = world->browser->WaitEvent(
        [](const base::Json& e) { return e["type"] == "state" && e["state"] == "accepted"; }, 60s);
    ASSERT_TRUE(accepted) << "the page did not accept the computer";
  }

  // Polls the page until pred holds for fn's result.
  std::optional<base::Json> waitFor(const std::string& fn, const std::function<bool(const base::Json&)>& pred,
                                    std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = call(fn);
      if (r.ok() && pred(*r)) return *r;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  struct Rates {
    double fps = 0, bitsPerSecond = 0;
    int64_t width = 0, height = 0;
    std::string detail;  // what the page counted, for failure messages
  };
  // The page's inbound video statistics, or nothing.
  std::optional<base::Json> videoStats() {
    auto all = call("mediaStats");
    if (!all.ok() || !all->is_array()) return std::nullopt;
    for (const auto& s : *all) {
      if (s["kind"] == "video") return s;
    }
    return std::nullopt;
  }
  // Waits until the page decodes pictures for which fits(width, height)
  // holds, then lets the encoder's rate settle after the change of size.
  bool settleAt(const std::function<bool(int64_t, int64_t)>& fits) {
    std::string last;
    auto at = waitFor("mediaStats", [&](const base::Json& all) {
      last = all.dump();
      for (const auto& s : all) {
        if (s["kind"] == "video" && s["frameWidth"] > 0 && fits(s["frameWidth"], s["frameHeight"])) return true;
      }
      return false;
    }, 20s);
    if (at) {
      std::this_thread::sleep_for(2s);
      return true;
    }
    // What the page last had (size, keyframes decoded, PLIs sent) and what the
    // computer last said of the size it promised and the size it encodes, for
    // a picture that never came.
    std::fprintf(stderr, "the page's last media stats: %s\n", last.c_str());
    (void)call("measure");
    auto st = waitFor("hostStatus", [](const base::Json& h) { return h.contains("measurement.status"); }, 3s);
    if (st) {
      for (const char* type : {"quality.status", "measurement.status"}) {
        std::fprintf(stderr, "the page's last %s: %s\n", type, st->value(type, base::Json()).dump().c_str());
      }
    }
    return false;
  }
  // What the page received over `span`, by the page's own clock.
  Rates measure(std::chrono::seconds span) {
    auto a = videoStats();
    std::this_thread::sleep_for(span);
    auto b = videoStats();
    Rates r;
    if (!a || !b) return r;
    auto delta = [&](const char* key) { return (*b)[key].get<double>() - (*a)[key].get<double>(); };
    const double secs = delta("timestamp") / 1000.0;
    r.fps = delta("framesDecoded") / secs;
    r.bitsPerSecond = delta("bytesReceived") * 8 / secs;
    r.width = (*b)["frameWidth"];
    r.height = (*b)["frameHeight"];
    r.detail = base::Sprintf("over %.1f s: %.0f frames received, %.0f decoded in %.2f s, %.0f dropped, %.0f packets lost",
                             secs, delta("framesReceived"), delta("framesDecoded"), delta("totalDecodeTime"),
                             delta("framesDropped"), delta("packetsLost"));
    return r;
  }

  base::Json qualityStatus() {
    auto st = call("hostStatus");
    return st.ok() ? st->value("quality.status", base::Json()) : base::Json();
  }

  rig::Inbox socket;
  std::unique_ptr<api::WsConn> host;
  std::shared_ptr<session::Session> s;
  std::jthread trickle;
  std::string sid;
  std::atomic<bool> ending{false};
};

// The page asks for VP8 or H.264: their encoders keep a picture of this size
// at the balanced rate on a busy two-processor machine, where VP9 falls to
// about 12 pictures a second. The screen is larger than the safe limit, so
// "safe" scales.
// Chromium answers H.264 at level 3.1, which limits the balanced picture to
// 1280x718 and 14 Mbit/s: the safe size, so balanced gains bits by its frame
// rate alone, and the software encoder's lowest QP caps each picture's bits.
struct CodecCase {
  const char* mime;
  const char* name;  // encoderCodec in the quality status
  const char* balancedReason;
  int64_t balancedBitrate, balancedW, balancedH;
  double balancedGain;  // balanced bits per second over safe's, at least
};

const CodecCase kVp8{"video/VP8", "VP8", "Balanced selected", 18'000'000, kScreenW, kScreenH, 2};
const CodecCase kH264{"video/H264", "H264", "Limited by this browser's video support", 14'000'000, 1280, 718, 1.5};

// The cases are tests of the suite's own world (one browser, server and X
// display for all): a suite of their own would set up a second world in the
// same process, which did not come up.
TEST_F(QualityE2E, SafeAndBalancedOnAScreenThatAlwaysChangesVP8) { SafeAndBalanced(kVp8); }
TEST_F(QualityE2E, SafeAndBalancedOnAScreenThatAlwaysChangesH264) { SafeAndBalanced(kH264); }

void QualityE2E::SafeAndBalanced(const CodecCase& codec) {
  Connect(codec.mime);
  qualitytest::Repainter paint(world->x->display(), kScreenW, kScreenH);
  // The modes are switched once the page shows the session's first size.
  // An H.264 stream that began at the safe size (when the request came
  // before the first picture) stayed 1276x718 on the page after the encoder
  // moved to the balanced 1280x718: the two share their macroblocks and
  // differ only in cropping, and Chromium kept the first crop. That is a
  // fault of its own, not what this test is about.
  ASSERT_TRUE(settleAt([](int64_t, int64_t) { return true; })) << "no picture reached the page";
  ASSERT_TRUE(call("quality", base::Json::array({"safe"})).ok());
  auto safeStatus = waitFor("hostStatus", [](const base::Json& st) {
    return st.contains("quality.status") && st["quality.status"]["mode"] == "safe";
  }, 10s);
  ASSERT_TRUE(safeStatus);
  base::Json q = (*safeStatus)["quality.status"];
  EXPECT_EQ(q["reason"], "Safe selected");
  EXPECT_EQ(q["fps"], 15);
  EXPECT_EQ(q["bitrate"], 2'500'000);
  EXPECT_LE(q["width"].get<int64_t>(), 1280);
  EXPECT_LE(q["height"].get<int64_t>(), 720);
  EXPECT_EQ(q["encoderCodec"], codec.name);
  if (std::string(codec.name) == "H264") {
    // Constrained Baseline, the only profile this platform's encoder offers.
    EXPECT_EQ(q["encoderProfileLevel"].get<std::string>().substr(0, 4), "42e0") << q.dump();
  }
  ASSERT_TRUE(settleAt([](int64_t w, int64_t h) { return w <= 1280 && h <= 720; }))
      << "no picture of the safe size reached the page";
  Rates safe = measure(5s);
  EXPECT_GT(safe.fps, 1) << "no video arrived";
  EXPECT_LE(safe.fps, 16) << safe.detail;
  EXPECT_LE(safe.width, 1280);
  EXPECT_LE(safe.height, 720);
  EXPECT_LE(safe.bitsPerSecond, 3e6) << safe.detail;

  ASSERT_TRUE(call("quality", base::Json::array({"balanced"})).ok());
  auto balancedStatus = waitFor("hostStatus", [](const base::Json& st) {
    return st.contains("quality.status") && st["quality.status"]["mode"] == "balanced";
  }, 10s);
  ASSERT_TRUE(balancedStatus);
  q = (*balancedStatus)["quality.status"];
  EXPECT_EQ(q["reason"], codec.balancedReason);
  EXPECT_EQ(q["fps"], 30);
  EXPECT_EQ(q["bitrate"], codec.balancedBitrate);
  EXPECT_EQ(q["width"], codec.balancedW);
  EXPECT_EQ(q["height"], codec.balancedH);
  ASSERT_TRUE(settleAt([&](int64_t w, int64_t h) { return w == codec.balancedW && h == codec.balancedH; }))
      << "no picture of the balanced size reached the page";
  // Up to three windows: a burst of other work on a shared machine can
  // starve the encoder or the page for seconds, which says nothing of the mode.
  Rates balanced;
  std::string windows;
  for (int i = 0; i < 3; i++) {
    balanced = measure(5s);
    windows += base::Sprintf("\n  %.1f fps, %.0f bit/s %s", balanced.fps, balanced.bitsPerSecond, balanced.detail);
    if (balanced.fps > 20 && balanced.bitsPerSecond > codec.balancedGain * safe.bitsPerSecond) break;
  }
  EXPECT_GT(balanced.fps, 20) << windows;
  EXPECT_GT(balanced.bitsPerSecond, codec.balancedGain * safe.bitsPerSecond) << windows;
  RecordProperty("safe_fps", std::to_string(safe.fps));
  RecordProperty("balanced_fps", std::to_string(balanced.fps));
  std::cerr << "safe " << safe.fps << " fps " << safe.bitsPerSecond << " bit/s " << safe.width << "x" << safe.height
            << "; balanced " << balanced.fps << " fps " << balanced.bitsPerSecond << " bit/s " << balanced.width
            << "x" << balanced.height << "\n";
}

TEST_F(QualityE2E, CursorShapeOfAnXClientReachesThePage) {
  Connect();
  auto first = waitFor("cursor", [](const base::Json& c) { return c.is_object() && c["updates"] > 0; }, 10s);
  ASSERT_TRUE(first) << "no cursor position arrived";
  std::string before = first->value("shape", base::Json()).is_object() ? (*first)["shape"]["id"].get<std::string>() : "";

  std::optional<base::Json> changed;
  {
    qualitytest::RootCursor watch(world->x->display());
    ASSERT_TRUE(watch.ok());
    changed = waitFor("cursor", [&](const base::Json& c) {
      return c.is_object() && c["shape"].is_object() && c["shape"]["id"] != before;
    }, 10s);
  }
  ASSERT_TRUE(changed) << "the watch cursor did not reach the page";
  EXPECT_GT((*changed)["shape"]["width"].get<double>(), 0);
  EXPECT_GT((*changed)["shape"]["bytes"].get<int64_t>(), 22);  // a data URL with a PNG in it
}

// xclip as the X client on the other side of the clipboard.
std::string XclipRead(const char* target) {
  auto p = rig::Process::Start({"xclip", "-selection", "clipboard", "-o", "-t", target});
  if (!p.ok()) return "";
  (*p)->CloseInput();
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd pf{(*p)->out(), POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) break;
    ssize_t n = read((*p)->out(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Owns the clipboard with the bytes until it is destroyed.
std::unique_ptr<rig::Process> XclipOwn(const char* target, const std::string& bytes) {
  auto p = rig::Process::Start({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", target});
  if (!p.ok()) return nullptr;
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = write((*p)->in(), bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  (*p)->CloseInput();
  return std::move(*p);
}

TEST_F(QualityE2E, ClipboardBothWaysAtTheLimits) {
  Connect();
  std::string text(1'048'576, 'a');
  for (size_t i = 0; i < text.size(); i += 61) text[i] = char('A' + (i / 61) % 26);
  const std::string png = NoisePNG(1024, 1020);
  ASSERT_GT(png.size(), 4'000'000u);

  // The page to the X client: the text at the limit, then one byte more.
  auto sent = call("sendClipboardText", base::Json::array({text}), 60s);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ((*sent)["error"], "");
  EXPECT_EQ(Sha256Hex(XclipRead("UTF8_STRING")), Sha256Hex(text));
  sent = call("sendClipboardText", base::Json::array({text + "b"}), 60s);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["error"], "Clipboard data was rejected.");

  // The page to the X client: the image.
  sent = call("sendClipboard", base::Json::array({"image/png", base::Base64(png)}), 60s);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ((*sent)["error"], "");
  std::string got = XclipRead("image/png");
  EXPECT_GT(got.size(), 0u);
  // The desktop may re-encode the picture; the PNG it offers decodes to the same size.
  EXPECT_EQ(got.substr(16, 8), png.substr(16, 8)) << "width and height of the IHDR";
  sent = call("sendClipboard", base::Json::array({"image/png", base::Base64(PaddedPNG(png, 16'777'217))}), 60s);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ((*sent)["error"], "Clipboard data was rejected.");

  // The X client to the page: the text at the limit.
  world->browser->ClearEvents();
  {
    auto owner = XclipOwn("UTF8_STRING", text);
    ASSERT_TRUE(owner);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(call("requestClipboard").ok());
    auto e = world->browser->WaitEvent([](const base::Json& ev) {
      return ev["type"] == "clipboard" && ev["kind"] == "clipboard-response";
    }, 30s);
    ASSERT_TRUE(e) << "no clipboard-response reached the page";
    EXPECT_EQ((*e)["mime"], "text/plain");
    EXPECT_EQ((*e)["size"], text.size());
    EXPECT_EQ((*e)["sha256"], Sha256Hex(text));
  }
  // One byte more is refused.
  {
    auto owner = XclipOwn("UTF8_STRING", text + "b");
    ASSERT_TRUE(owner);
    std::this_thread::sleep_for(300ms);
    world->browser->ClearEvents();
    ASSERT_TRUE(call("requestClipboard").ok());
    auto e = world->browser->WaitEvent([](const base::Json& ev) {
      return ev["type"] == "message" && ev["msg"]["type"] == "clipboard-response";
    }, 30s);
    ASSERT_TRUE(e) << "no refusal reached the page";
    EXPECT_EQ((*e)["msg"]["error"], "This computer's clipboard does not contain text under 1 MB.");
  }
}

// Owns the clipboard with the bytes, once the X server counts the new owner.
std::unique_ptr<rig::Process> XclipOwnNow(const char* target, const std::string& bytes) {
  const unsigned long before = qualitytest::ClipboardOwner(world->x->display());
  auto p = XclipOwn(target, bytes);
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const unsigned long now = qualitytest::ClipboardOwner(world->x->display());
    if (now != 0 && now != before) return p;
    if (!p || std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(QualityE2E, ImageOfAnXClientReachesThePage) {
  Connect();
  const std::string png = NoisePNG(1024, 1020);
  {
    auto owner = XclipOwnNow("image/png", png);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(call("requestClipboard").ok());
    // The computer announces the change on its own and answers the request;
    // on a busy machine 4 MiB take a while, and the first to come will do.
    auto e = world->browser->WaitEvent([&](const base::Json& ev) {
      return ev["type"] == "clipboard" && (ev["kind"] == "clipboard-changed" || ev["kind"] == "clipboard-response");
    }, 90s);
    ASSERT_TRUE(e) << "no image reached the page";
    EXPECT_EQ((*e)["mime"], "image/png");
    EXPECT_EQ((*e)["sha256"], Sha256Hex(png));
    auto data = call("clipboard");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ((*data)["mime"], "image/png");
    EXPECT_EQ((*data)["size"], png.size());
    EXPECT_EQ((*data)["sha256"], Sha256Hex(png));
  }
  // One byte over 16 MiB is not an image this computer reads, and there is no text either.
  {
    auto owner = XclipOwnNow("image/png", PaddedPNG(png, 16'777'217));
    ASSERT_TRUE(owner);
    world->browser->ClearEvents();
    ASSERT_TRUE(call("requestClipboard").ok());
    auto e = world->browser->WaitEvent([](const base::Json& ev) {
      return ev["type"] == "message" && ev["msg"]["type"] == "clipboard-response";
    }, 30s);
    ASSERT_TRUE(e) << "no refusal reached the page";
    EXPECT_EQ((*e)["msg"]["error"], "This computer's clipboard does not contain text under 1 MB.");
  }
}

TEST_F(QualityE2E, DisplayChangeReachesTheDisplayList) {
  Connect();
  auto one = waitFor("hostStatus", [](const base::Json& st) { return st["displays"].size() == 1; }, 10s);
  ASSERT_TRUE(one) << "no display list arrived";
  td::State().SetDisplays({{"\\\\.\\DISPLAY1", "Left", 0, 0, 800, 900, 96, 0},
                           {"\\\\.\\DISPLAY2", "Right", 800, 0, 800, 900, 96, 0}});
  auto two = waitFor("hostStatus", [](const base::Json& st) { return st["displays"].size() == 2; }, 10s);
  td::State().SetDisplays({});
  ASSERT_TRUE(two) << "the new topology did not reach the page";
  EXPECT_EQ((*two)["displays"][1]["name"], "Right");
  EXPECT_EQ((*two)["displays"][1]["bounds"]["x"], 800);
}

}  // namespace
