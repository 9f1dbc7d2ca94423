// What the session's tests share: a loop in virtual time, an encoder factory
// with a chosen codec list, and a session wired to the fake stack, the fake
// desktop and the recording media parts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <deque>
#include <map>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/session/fake_stack.h"
#include "internal/session/media_parts_fakes.h"
#include "internal/session/session.h"
#include "internal/terminal/fake_terminal.h"
#include "internal/transfer/fake_transfer.h"

namespace session {

// Post and After on a FakeClock: posted closures run on Drain, timers when
// Advance passes their time (in time order, draining posts between them).
// Post may come from any thread (the session's workers post their results);
// the rest belongs to the test's thread.
class FakeLoop {
 public:
  base::FakeClock clock;

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> fn) {
    int id = next_++;
    timers_.emplace(id, Timer{clock.Now() + d, std::move(fn)});
    return [this, id] { timers_.erase(id); };
  }
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  void Advance(std::chrono::nanoseconds d) {
    base::SteadyTime end = clock.Now() + d;
    Drain();
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.at <= end && (due == timers_.end() || it->second.at < due->second.at)) due = it;
      }
      if (due == timers_.end()) break;
      if (due->second.at > clock.Now()) clock.Advance(due->second.at - clock.Now());
      auto fn = std::move(due->second.fn);
      timers_.erase(due);
      fn();
      Drain();
    }
    if (end > clock.Now()) clock.Advance(end - clock.Now());
  }
  size_t PendingTimers() const { return timers_.size(); }
  PostFunc PostFn() {
    return [this](std::function<void()> fn) { Post(std::move(fn)); };
  }
  AfterFunc AfterFn() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) { return After(d, std::move(fn)); };
  }

 private:
  struct Timer {
    base::SteadyTime at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;  // guarded by mu_
  std::map<int, Timer> timers_;
  int next_ = 0;
};

class FixedFactory : public EncoderFactory {
 public:
  explicit FixedFactory(std::vector<Codec> codecs) : codecs_(std::move(codecs)) {}
  std::vector<Codec> Codecs() const override { return codecs_; }
  base::Result<std::unique_ptr<encode::Encoder>> New(const Codec&, int64_t, int64_t, int64_t, int64_t) override {
    return base::Error::New("no encoder in tests");
  }
  int64_t SoftwareMaxPixels() const override { return 1920 * 1080; }
  std::string Version() const override { return "test"; }

 private:
  std::vector<Codec> codecs_;
};

// A fixed P-256 key, so transcripts and codes are known answers.
inline std::shared_ptr<EVP_PKEY> TestIdentityKey() {
  static const char kPem[] =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgv70GxCK2+ps8Synd\n"
      "ye363uqya+wREBdy6MBM+LuFPzShRANCAATG/GGPIhqFR1KIgsATA04CUj+ETkhK\n"
      "4+y9RuvxJy5HmJ6ISVBanvaJTazqby3U0z/Nc62luZqx00UkuMZuhnHZ\n"
      "-----END PRIVATE KEY-----\n";
  BIO* bio = BIO_new_mem_buf(kPem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

inline std::vector<Codec> ThreeCodecs() {
  return {{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"},
                    {"x-google", "no"}}},
          {"VP9", {{"profile-id", "0"}}},
          {"VP8", {}}};
}

struct SessionRig {
  FakeLoop loop;
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  FakeMediaParts fakes;
  desktop::FakeFullDesktop desk;
  std::shared_ptr<FixedFactory> factory = std::make_shared<FixedFactory>(ThreeCodecs());
  std::shared_ptr<Session> s;

  // Recorded callbacks, in order: "signal <type>", "state <bool>", "end <type> <reason>", "identity <code>".
  std::vector<std::string> events;
  std::vector<base::Json> signals;
  std::string endMessage;
  std::string code;
  base::WallTime codeExpiry{};

  SessionRig() {
    desktop::Capabilities caps;
    caps.Screen = true;
    caps.Input = true;
    caps.TypesText = true;
    caps.Session = "windows";
    desk.SetCapabilities(caps);
    desk.SetScreen({1920, 1080, "main", false, 1});
  }

  Options BaseOptions() {
    Options o;
    o.IceServers = {{{"turn:localhost:3478?transport=udp"}, "u", "p"}};
    o.Desktop = &desk;
    o.Encoders = factory;
    o.Post = loop.PostFn();
    o.After = loop.AfterFn();
    o.IdentityKey = TestIdentityKey();
    o.DeviceID = "device-1";
    o.SessionID = "session-1";
    o.Parts = fakes.Parts();
    o.Stack = stack;
    o.Clock = &loop.clock;
    return o;
  }

  void Make(Options o) {
    s = New(std::move(o));
    s->OnSignal = [this](base::Json m) {
      events.push_back("signal " + base::GetString(m, "type").value_or(""));
      signals.push_back(std::move(m));
    };
    s->OnState = [this](bool on) { events.push_back(on ? "state true" : "state false"); };
    s->OnEnd = [this](const std::string& type, const std::string& message, const std::string& reason) {
      events.push_back("end " + type + " " + reason);
      endMessage = message;
    };
    s->OnIdentity = [this](const std::string& c, base::WallTime expiry) {
      events.push_back("identity " + c);
      code = c;
      codeExpiry = expiry;
    };
  }
  void Start(Options o) {
    Make(std::move(o));
    s->Start();
    loop.Drain();
  }
  void Start() { Start(BaseOptions()); }

  FakePeer& peer() { return *stack->peer; }
  std::shared_ptr<FakeChannel> ch(std::string_view label) { return stack->peer->channel(label); }
  void OpenAll() {
    for (auto& c : stack->peer->channels) c->Open();
    loop.Drain();
  }
  void Answer(const std::vector<std::string>& formats = {"102 H264 profile-level-id=42e01f;packetization-mode=1"}) {
    s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer(formats)}});
    loop.Drain();
  }
  void Control(const base::Json& m) {
    ch("qz.control.v1")->Receive(base::DumpCompact(m));
    loop.Drain();
  }
  // The challenge the browser sends; pairing as given.
  base::Json Challenge(bool pairing) {
    return base::Json{{"type", "identity.challenge"},
                      {"nonce", std::string(42, 'A') + "A"},
                      {"deviceID", "device-1"},
                      {"sessionID", "session-1"},
                      {"pairing", pairing}};
  }
  // Started, answered, channels open, challenged and accepted.
  void Accept() {
    Start();
    Answer();
    OpenAll();
    Control(Challenge(false));
    Control(base::Json{{"type", "identity.accept"}});
  }
  int Count(std::string_view e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
  int Index(std::string_view e) const {
    auto it = std::find(events.begin(), events.end(), e);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
  }
};

}  // namespace session
