// A browser viewer reaches this computer end to end: the real agent model
// with its real neighbours (signalling client, store, encoders, sessions over
// our WebRTC stack) runs in this process against the local agent server and
// coturn, with a fake desktop the test reads input back from; headless
// Chromium runs the server's viewer page. Everything, the model included,
// lives in a network namespace of the test's own, so nothing leaves it.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/rig/rig.h"
#include "internal/agent/control.h"
#include "internal/agent/loop.h"
#include "internal/agent/model.h"
#include "internal/agent/model_control.h"
#include "internal/agent/model_fakes.h"
#include "internal/agent/store.h"
#include "internal/api/context.h"
#include "internal/api/http.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/env/env.h"
#include "internal/session/policy.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = rig::AgentServer::kDevice;
constexpr const char* kToken = rig::AgentServer::kToken;

// The console-host shape adds the notice on the console, so the test sees
// it shown and taken down.
using AgentDesktop = desktop::WithRemoteSession<desktop::FakeDesktop>;

// Polls `done` until it holds or `limit` passes: the things waited for
// happen in other processes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A P-256 public key in the identity proof's form: another computer's key.
std::string otherPublicKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char point[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &n);
  EVP_PKEY_free(key);
  return base::Base64URL(std::string_view(reinterpret_cast<char*>(point), n));
}

struct World {
  std::string skip;
  std::string dir;
  env::Environment env;
  std::unique_ptr<rig::Turn> turn;
  std::unique_ptr<rig::AgentServer> server;
  std::string base;
  std::shared_ptr<api::HttpClient> http;
  std::unique_ptr<agent::LogCapture> log;
  std::shared_ptr<AgentDesktop> desk = std::make_shared<AgentDesktop>();
  agent::FakePower* power = nullptr;
  std::unique_ptr<agent::Loop> loop;
  std::unique_ptr<agent::Model> model;
  std::unique_ptr<agent::ModelControl> control;
  std::unique_ptr<agent::LockedListener> listener;
  std::jthread serve, run;
  std::unique_ptr<rig::Browser> browser;

  base::Json admin(const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    api::HttpRequest req{method, base + path, {{"Content-Type", "application/json"}}, std::nullopt};
    if (!body.is_null()) req.body = base::DumpCompact(body);
    auto res = http->Do(api::Context::Background(), req);
    if (!res.ok() || res->body.empty()) return nullptr;
    auto j = base::ParseJson(res->body);
    return j.ok() ? *j : nullptr;
  }
  // What the computer sent the server, in order.
  base::Json hostMessages() {
    base::Json st = admin("GET", "/_admin/state");
    if (!st.is_object() || !st["hostMessages"].contains(kDevice)) return base::Json::array();
    return st["hostMessages"][kDevice];
  }
  bool online() {
    base::Json st = admin("GET", "/_admin/state");
    return st.is_object() && st["online"].is_array() && !st["online"].empty();
  }
  agent::Status status() {
    agent::Status s;
    loop->Call([&] { s = model->Status(); });
    return s;
  }
  bool sessionActive() {
    agent::Status s = status();
    return s.Session && s.Session->Active;
  }
};
World* world = nullptr;

class SessionEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    if (!rig::Executable("/usr/bin/chromium") || !rig::Executable("/usr/bin/node") || !rig::Executable("/usr/bin/turnserver")) {
      world->skip = "needs /usr/bin/chromium, /usr/bin/node and /usr/bin/turnserver";
      return;
    }
    if (session::approvedTurnURLs().empty() || session::approvedTurnURLs()[0].url.find("localhost") == std::string::npos) {
      world->skip = "only the local build accepts the test relay on localhost";
      return;
    }
    // First, before this process starts any thread.
    if (base::Error err = rig::EnterPrivateNetwork()) {
      world->skip = err.Text();
      return;
    }
    world->dir = (std::filesystem::temp_directory_path() / ("tavilo-session-e2e-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(world->dir + "/downloads");
    auto turn = rig::Turn::Start();
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    world->turn = std::move(*turn);
    // The approved URLs as the local build has them, with the rig's user.
    std::vector<std::string> args = {"--turn-user", rig::Turn::kUser, "--turn-password", rig::Turn::kPassword};
    for (const auto& u : session::approvedTurnURLs()) args.insert(args.end(), {"--turn-url", u.url});
    auto server = rig::AgentServer::Start(world->dir, "", args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    world->server = std::move(*server);
    world->base = world->server->Base();
    world->http = api::NewCurlClient({.timeout = 5s});

    setenv("LOCALAPPDATA", (world->dir + "/local").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (world->dir + "/downloads").c_str(), 1);
    setenv("TAVILO_LOCAL_SERVER_URL", world->base.c_str(), 1);
    setenv("TAVILO_LOCAL_APP_URL", world->base.c_str(), 1);
    setenv("TAVILO_LOCAL_TURN_TRUST_FILE", world->turn->CertFile().c_str(), 1);
    unsetenv("TAVILO_SYSTEM");
    world->env = env::Select("local");

    // The computer was added to the account earlier.
    agent::Store store;
    store.Dir = world->env.ConfigDir();
    ASSERT_FALSE(store.Save({.DeviceName = "pc", .DeviceID = kDevice, .AccountEmail = "owner@example.test"}));
    ASSERT_FALSE(store.SaveCredential(kDevice, kToken));

    world->log = std::make_unique<agent::LogCapture>();
    world->desk->SetPicture(1280, 720, 0xFF336699);
    world->loop = std::make_unique<agent::Loop>();
    agent::ModelNeighbours n = agent::DefaultNeighbours(world->env);
    // A recording power request: the test must not hold the machine's.
    n.NewPower = [](agent::PowerHooks h) {
      auto p = std::make_unique<agent::FakePower>(std::move(h));
      world->power = p.get();
      return std::unique_ptr<agent::ModelPower>(std::move(p));
    };
    agent::ModelOptions o;
    o.Env = world->env;
    o.Loop = agent::LoopOpsOf(*world->loop);
    o.OpenDesktop = [](const std::string&) -> base::Result<std::shared_ptr<desktop::Desktop>> {
      return std::shared_ptr<desktop::Desktop>(world->desk);
    };
    world->model = agent::NewModel(std::move(o), std::move(n));
    world->control = std::make_unique<agent::ModelControl>(*world->model, agent::AccountOpsOf(*world->model),
                                                          world->dir + "/app.log");
    auto listener = agent::Listen(world->env);
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    world->listener = std::move(*listener);
    world->run = std::jthread([] { world->loop->Run(); });
    world->serve = std::jthread([] { agent::Serve(*world->listener, {*world->loop, *world->control, [] {}}); });
    world->loop->Post([] { world->model->Start(); });
    ASSERT_TRUE(eventually([] { return world->online(); }, 20s)) << "the computer did not come online";

    auto b = rig::Browser::Start(1, world->base + "/viewer?device=" + kDevice);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    world->browser = std::move(*b);
  }

  static void TearDownTestSuite() {
    if (world) {
      world->browser.reset();
      if (world->loop) {
        world->loop->Call([] { world->model->Shutdown(); });
        world->loop->Stop();
      }
      if (world->run.joinable()) world->run.join();
      if (world->listener) (void)world->listener->Close();
      if (world->serve.joinable()) world->serve.join();
      world->control.reset();
      world->model.reset();
      world->log.reset();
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
    (void)world->desk->TakeCalls();
    before = world->hostMessages().size();
  }

  void TearDown() override {
    if (!world || !world->browser) return;
    if (HasFailure()) {
      // What the agent and the page saw, to tell which side went wrong.
      for (const auto& l : world->log->Lines()) std::fprintf(stderr, "agent: %s\n", l.c_str());
      world->browser->CountEvents([](const base::Json& e) {
        std::fprintf(stderr, "page: %s\n", base::DumpCompact(e).c_str());
        return false;
      });
      std::fprintf(stderr, "sent: %s\n", base::DumpCompact(sent()).c_str());
    }
    (void)call("close");
    world->admin("POST", "/_admin/departures", {{"relay", true}});
    // The next test starts with no session.
    EXPECT_TRUE(eventually([] { return !world->status().Session; }, 20s));
  }

  static base::Result<base::Json> call(const std::string& fn, base::Json args = base::Json::array()) {
    return world->browser->Call("viewerCall", base::Json::array({fn, args}));
  }

  std::optional<base::Json> event(const std::string& type, std::chrono::milliseconds limit = 30s) {
    return world->browser->WaitEvent([&](const base::Json& e) { return e["type"] == type; }, limit);
  }
  std::optional<base::Json> state(const std::string& s, std::chrono::milliseconds limit = 30s) {
    return world->browser->WaitEvent([&](const base::Json& e) { return e["type"] == "state" && e["state"] == s; },
                                     limit);
  }

  // Connects the page and waits for "session.started".
  void Start(base::Json opts = base::Json::object()) {
    ASSERT_TRUE(call("connect", base::Json::array({opts})).ok());
    ASSERT_TRUE(state("started")) << "no session.started";
    auto st = call("state");
    ASSERT_TRUE(st.ok());
    sid = (*st)["sessionID"];
  }

  // The computer's messages to the server since the test began.
  base::Json sent() {
    base::Json all = world->hostMessages();
    base::Json out = base::Json::array();
    for (size_t i = before; i < all.size(); i++) out.push_back(all[i]);
    return out;
  }
  std::vector<base::Json> sentOfType(const std::string& type) {
    std::vector<base::Json> out;
    for (const auto& m : sent()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  bool deskDid(const std::string& line, std::chrono::milliseconds limit = 10s) {
    return eventually([&] {
      auto calls = world->desk->Calls();
      return std::find(calls.begin(), calls.end(), line) != calls.end();
    }, limit);
  }

  bool logged(const std::string& text) {
    return eventually([&] {
      for (const auto& l : world->log->Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    }, 5s);
  }

  // The sequence numbers the computer acknowledged so far.
  std::set<int64_t> acks() {
    std::set<int64_t> out;
    size_t n = world->browser->CountEvents([&](const base::Json& e) {
      if (e["type"] == "message" && e["msg"]["type"] == "input-ack") out.insert(e["msg"]["seq"].get<int64_t>());
      return false;
    });
    (void)n;
    return out;
  }

  size_t before = 0;
  std::string sid;
};

TEST_F(SessionEndToEnd, RelayOnlyViewerIsAcceptedAndItsInputReachesTheDesktop) {
  Start();
  EXPECT_TRUE(world->sessionActive());

  // Both sides used the relay only.
  EXPECT_EQ(world->browser->CountEvents([](const base::Json& e) {
    return e["type"] == "local-candidate" && e["candidate"].get<std::string>().find(" typ relay") == std::string::npos;
  }), 0u);
  auto candidates = sentOfType("ice-candidate");
  EXPECT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_NE(c["candidate"].get<std::string>().find(" typ relay"), std::string::npos) << c;
  // The notice is up and the power request held while the session runs.
  EXPECT_TRUE(deskDid("begin-session"));
  EXPECT_NE(std::find(world->power->calls.begin(), world->power->calls.end(), "begin-session"),
            world->power->calls.end());

  // Pointer: a move, then a click; then moves up to the 60th message.
  auto seqOf = [](const base::Result<base::Json>& r) { return r.ok() ? r->get<int64_t>() : 0; };
  int64_t first = seqOf(call("pointer", {"move", 0.5, 0.5}));
  ASSERT_GT(first, 0);
  EXPECT_TRUE(deskDid("move 640 360"));
  int64_t down = seqOf(call("pointer", {"down", 0.25, 0.25, 0}));
  int64_t up = seqOf(call("pointer", {"up", 0.25, 0.25, 0}));
  EXPECT_TRUE(deskDid("button 0 down"));
  EXPECT_TRUE(deskDid("button 0 up"));
  EXPECT_TRUE(deskDid("move 320 180"));
  int64_t last = up;
  while (last < 60) last = seqOf(call("pointer", {"move", 0.1, 0.9}));
  EXPECT_TRUE(deskDid("move 128 648"));

  ASSERT_TRUE(call("key", {"KeyA", true}).ok());
  ASSERT_TRUE(call("key", {"KeyA", false}).ok());
  ASSERT_TRUE(call("scroll", {0, 120}).ok());
  EXPECT_TRUE(deskDid("key KeyA down"));
  EXPECT_TRUE(deskDid("key KeyA up"));
  EXPECT_TRUE(deskDid("scroll 0 120"));

  // The click's press and release and every 30th move come back.
  std::set<int64_t> want = {down, up};
  for (int64_t s = first; s <= last; s++) {
    if (s % 30 == 0 && s != down && s != up) want.insert(s);
  }
  EXPECT_TRUE(eventually([&] { return acks() == want; }, 10s)) << "acknowledged " << ::testing::PrintToString(acks());
}

TEST_F(SessionEndToEnd, ViewerExpectingAnotherKeyRefusesTheProof) {
  ASSERT_TRUE(call("connect", base::Json::array({{{"expectedKey", otherPublicKey()}}})).ok());
  auto refused = event("identity-refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["why"], "the computer presented another key");
  // Nothing was accepted, so nothing reached the desktop and no session started.
  EXPECT_FALSE(world->browser->CountEvents([](const base::Json& e) { return e["type"] == "state" && e["state"] == "started"; }));
  EXPECT_FALSE(world->status().Session && world->status().Session->Active);
  for (const auto& c : world->desk->Calls()) EXPECT_FALSE(c.starts_with("move") || c.starts_with("key")) << c;
}

// The person at the computer confirms the code with the command-line client.
TEST_F(SessionEndToEnd, PairingCodeIsApprovedWithVerify) {
  ASSERT_TRUE(call("connect", base::Json::array({{{"pairing", true}}})).ok());
  auto code = event("pairing-code");
  ASSERT_TRUE(code);
  std::string shown = (*code)["code"];
  // The computer shows the same code, and waits for it.
  ASSERT_TRUE(eventually([&] {
    agent::Status s = world->status();
    return s.Identity && s.Identity->Code == shown;
  }, 10s));
  EXPECT_FALSE(world->browser->CountEvents([](const base::Json& e) { return e["type"] == "state" && e["state"] == "started"; }));

  auto verify = rig::Process::Start({TAVILO_CLIENT_BINARY, "verify", shown});
  ASSERT_TRUE(verify.ok()) << verify.error().Text();
  (*verify)->CloseInput();
  int status = -1;
  ASSERT_EQ(waitpid((*verify)->pid(), &status, 0), (*verify)->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(state("started", 15s)) << "the approved proof did not get the viewer in";
  EXPECT_FALSE(world->status().Identity);
  ASSERT_TRUE(call("pointer", {"move", 0.5, 0.5}).ok());
  EXPECT_TRUE(deskDid("move 640 360"));
}

TEST_F(SessionEndToEnd, RelayedDepartureEndsTheSessionAtOnce) {
  Start();
  ASSERT_TRUE(call("close").ok());
  // "At once": well before any media time-out could have fired.
  EXPECT_TRUE(eventually([] { return !world->status().Session; }, 3s));
  EXPECT_TRUE(logged("session " + sid + " session.viewerStopped"));
  // An end the server sent is not told back.
  for (const auto& m : sent()) EXPECT_NE(m.value("type", ""), "session.viewerStopped") << m;
  EXPECT_TRUE(deskDid("end-session"));
  EXPECT_EQ(world->power->calls.back(), "end-session");
}

// The page closes its connection and the server keeps the departure to
// itself: the closed control channel (or, failing that, the media) ends the
// session.
TEST_F(SessionEndToEnd, SilentServerStillLetsTheSessionEndWithinFifteenSeconds) {
  world->admin("POST", "/_admin/departures", {{"relay", false}});
  Start();
  ASSERT_TRUE(call("close").ok());
  ASSERT_TRUE(eventually([] { return !world->status().Session; }, 16s));
  auto failed = sentOfType("session.failed");
  ASSERT_EQ(failed.size(), 1u) << sent();
  EXPECT_EQ(failed[0]["sessionID"], sid);
  std::string reason = failed[0]["reason"];
  EXPECT_TRUE(reason == "control-closed" || reason == "media-timeout" || reason == "media-failed") << reason;
  EXPECT_TRUE(logged("session " + sid + " session.failed"));
  EXPECT_TRUE(deskDid("end-session"));
}

// The server drops the computer's socket while the page is still
// negotiating; the client is back at once and the session goes on, and the
// page gets every negotiation message once.
TEST_F(SessionEndToEnd, QuickSignalingReconnectDeliversNoNegotiationMessageTwice) {
  ASSERT_TRUE(call("connect", base::Json::array({base::Json::object()})).ok());
  ASSERT_TRUE(event("offer"));
  world->admin("POST", "/_admin/close", {{"deviceID", kDevice}, {"code", 1011}});
  ASSERT_TRUE(state("started", 30s)) << "the session did not survive the reconnect";
  EXPECT_TRUE(eventually([] { return world->online(); }, 10s));
  // The socket was really dropped and opened again during the session.
  bool closed = false, again = false;
  for (const auto& m : sent()) {
    if (m.value("type", "") == "closed") closed = true;
    if (closed && m.value("type", "") == "connected") again = true;
  }
  EXPECT_TRUE(again) << sent();

  std::multiset<std::string> seen;
  size_t offers = 0;
  world->browser->CountEvents([&](const base::Json& e) {
    if (e["type"] != "signal") return false;
    if (e["msg"]["type"] == "offer" && e["msg"]["restart"] != true) offers++;
    if (e["msg"]["type"] == "ice-candidate") seen.insert(e["msg"].value("candidate", ""));
    return false;
  });
  EXPECT_EQ(offers, 1u);
  EXPECT_FALSE(seen.empty());
  for (const auto& c : seen) EXPECT_EQ(seen.count(c), 1u) << c;
  // The grace kept the session: it still takes input.
  ASSERT_TRUE(call("pointer", {"move", 0.5, 0.5}).ok());
  EXPECT_TRUE(deskDid("move 640 360"));
}

}  // namespace
