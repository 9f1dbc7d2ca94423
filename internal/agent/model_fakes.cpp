/*
 * Stands in for everything the model talks to, so a test can script answers, read back recorded
 * calls and move time by hand. FakeWorld::Neighbours hands the model its fakes, some at once and
 * some through factories, and keeps pointers to them. Closures posted through ManualLoop stay
 * queued until the test pumps them, and a wait on JumpClock ends by moving the clock instead of
 * sleeping. FakeAPI and the identity key of FakeStore take a mutex because worker threads reach
 * them; the signaling, power and session fakes keep plain, unguarded state.
 */
#include "internal/agent/model_fakes.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

LoopOps ManualLoop::Ops() {
  LoopOps ops;
  ops.Post = [this](std::function<void()> fn) { queue_.push_back(std::move(fn)); };
  auto arm = [this](std::chrono::nanoseconds d, std::function<void()> fn, bool periodic) {
    // Ids are not reused, so a Cancel kept after its one-shot timer fired erases nothing instead
    // of hitting a newer timer.
    uint64_t id = nextTimer_++;
    timers_[id] = Timer{clock_.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(d),
                        periodic ? d : std::chrono::nanoseconds(0), std::move(fn)};
    return LoopOps::Cancel([this, id] { timers_.erase(id); });
  };
  ops.After = [arm](std::chrono::nanoseconds d, std::function<void()> fn) { return arm(d, std::move(fn), false); };
  ops.Every = [arm](std::chrono::nanoseconds d, std::function<void()> fn) { return arm(d, std::move(fn), true); };
  return ops;
}

void ManualLoop::RunUntilIdle() {
  while (!queue_.empty()) {
    // Taken off the queue before it runs, so a closure that pumps the loop itself does not meet
    // itself at the front again.
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    fn();
  }
}

void ManualLoop::Advance(std::chrono::nanoseconds d) {
  base::SteadyTime target = clock_.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(d);
  // Queued work runs before the clock moves, so a timer it arms counts from the present moment and
  // still fires below if due by the target.
  RunUntilIdle();
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The earliest due timer wins, and on a tie the strict comparison keeps the lower id, the
      // one armed first. A timer due exactly at the target still fires. The scan restarts after
      // each firing because the closure may have armed or cancelled timers.
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    if (next->second.due > clock_.Now()) clock_.Advance(next->second.due - clock_.Now());
    // Copied, not moved, because a periodic timer needs its closure again. The timer is rearmed or
    // erased before the closure runs, so cancelling it from inside the closure works.
    std::function<void()> fn = next->second.fn;
    if (next->second.period.count() > 0) {
      // Counts from the due time, not from the clock, so the period does not drift: a 5 s timer
      // armed at 0 fires at 5, 10 and 15 during Advance(15s).
      next->second.due += std::chrono::duration_cast<base::SteadyTime::duration>(next->second.period);
    } else {
      timers_.erase(next);
    }
    queue_.push_back(std::move(fn));
    RunUntilIdle();
  }
  if (target > clock_.Now()) clock_.Advance(target - clock_.Now());
  RunUntilIdle();
}

size_t ManualLoop::ArmedTimers() const { return timers_.size(); }

base::Error FakeStore::Save(const Settings& s) {
  saves++;
  if (saveError) return saveError;
  stored = s;
  return {};
}

std::optional<std::string> FakeStore::Credential(const std::string& deviceID) {
  auto it = credentials.find(deviceID);
  if (it == credentials.end()) return std::nullopt;
  return it->second;
}

base::Error FakeStore::SaveCredential(const std::string& deviceID, const std::string& token) {
  if (credentialError) return credentialError;
  credentials = {{deviceID, token}};
  return {};
}

base::Result<PrivateKey> FakeStore::IdentityKey(const api::Context& ctx) {
  // Held across generation, so two threads that ask at once get the same key rather than each
  // making one.
  std::lock_guard l(mu_);
  if (identityError) return identityError;
  if (identityDER.empty()) {
    // An ended context only prevents creating a key; one already stored is still returned.
    if (ctx.Done()) return base::Errorf("identity key not created: %w", ctx.Err());
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!k) return base::Error::New("generate identity key");
    base::Result<std::string> der = EncodeIdentityKey(PrivateKey(k, EVP_PKEY_free));
    if (!der.ok()) return der.error();
    identityDER = *der;
  }
  // A fresh key is also decoded from its stored bytes, so the first and later calls take the same
  // path.
  return DecodeIdentityKey(identityDER);
}

base::Error FakeStore::SaveIdentityKey(const std::string& der) {
  std::lock_guard l(mu_);
  if (identityError) return identityError;
  // Saving the same bytes again succeeds. A different key is refused until DeleteIdentityKey
  // clears the old one.
  if (!identityDER.empty() && identityDER != der) return base::Error::New("identity key does not match");
  identityDER = der;
  return {};
}

void FakeStore::DeleteIdentityKey() {
  std::lock_guard l(mu_);
  identityDER.clear();
}

bool FakeStore::HasIdentityKey() {
  std::lock_guard l(mu_);
  return !identityDER.empty();
}

void FakeAPI::Queue(const std::string& op, Answer a) {
  std::lock_guard l(mu_);
  queued_[op].push_back(std::move(a));
  cv_.notify_all();
}

void FakeAPI::IgnoreCancel(const std::string& op) {
  std::lock_guard l(mu_);
  ignoreCancel_[op] = true;
}

void FakeAPI::Hold(const std::string& op) {
  std::lock_guard l(mu_);
  held_[op] = true;
}

std::vector<std::string> FakeAPI::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

bool FakeAPI::WaitForCall(const std::string& line) {
  // Searches the whole history, so a line recorded before this call returns true at once, and a
  // repeated call cannot be told from the first.
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(5),
                      [&] { return std::find(calls_.begin(), calls_.end(), line) != calls_.end(); });
}

// Common path of the API operations. The line is recorded before any waiting, so a test can see
// the call with WaitForCall, then release it with Queue.
FakeAPI::Answer FakeAPI::take(const api::Context& ctx, const std::string& op, const std::string& line, bool waits) {
  std::unique_lock l(mu_);
  calls_.push_back(line);
  cv_.notify_all();
  waits = waits || held_[op];
  for (;;) {
    auto& q = queued_[op];
    // Looked at before the context, so an answer already queued wins over a cancelled call.
    if (!q.empty()) {
      Answer a = std::move(q.front());
      q.pop_front();
      return a;
    }
    if (!waits) return Answer{};
    if (ctx.Done() && !ignoreCancel_[op]) return Answer{ctx.Err()};
    // The wait releases mu_ so Queue can get in. It is cut into 2 ms slices because the end of a
    // context does not notify cv_ and has to be polled.
    cv_.wait_for(l, std::chrono::milliseconds(2));
  }
}

base::Result<api::EnrollmentCode> FakeAPI::Start(const api::Context& ctx, const std::string& name) {
  Answer a = take(ctx, "start", "start " + name, true);
  if (a.err) return a.err;
  return a.code;
}

base::Result<api::EnrolledComputer> FakeAPI::Poll(const api::Context& ctx, const api::EnrollmentCode& code) {
  Answer a = take(ctx, "poll", "poll " + code.DeviceCode, true);
  if (a.err) return a.err;
  return a.computer;
}

void FakeAPI::Cancel(const api::Context& ctx, const std::string& deviceCode) {
  // The answer is dropped, so an error queued for "cancel" is used up without the caller seeing
  // it.
  take(ctx, "cancel", "cancel " + deviceCode, false);
}

base::Result<std::string> FakeAPI::ReplaceCredential(const api::Context& ctx, const std::string& deviceID,
                                                     const std::string& token) {
  Answer a = take(ctx, "replace", "replace " + deviceID + " " + token, true);
  if (a.err) return a.err;
  return a.token;
}

base::Error FakeAPI::RegisterIdentity(const api::Context& ctx, const std::string& deviceID, const std::string& token,
                                      const PrivateKey& key) {
  // Checked before take, so a missing key records no call and uses up no queued answer.
  if (!key) return base::Error::New("no identity key");
  return take(ctx, "identity", "identity " + deviceID + " " + token, false).err;
}

base::Error FakeAPI::Remove(const api::Context& ctx, const std::string& deviceID, const std::string& token) {
  return take(ctx, "remove", "remove " + deviceID + " " + token, false).err;
}

base::Error FakeAPI::Report(const api::Context& ctx, const std::string& deviceID, const std::string& token,
                            const std::string& reason) {
  return take(ctx, "report", "report " + deviceID + " " + token + " " + reason, false).err;
}

void FakeSignaling::Connect(const std::string& deviceID, const std::string& token) {
  calls.push_back("connect " + deviceID + " " + token);
}

DoneSignal FakeSignaling::Disconnect() {
  calls.push_back("disconnect");
  return flushed;
}

void FakeSignaling::Send(const base::Json& message) {
  calls.push_back("send " + base::GetString(message, "type").value_or("?"));
  sent.push_back(message);
}

void FakeSignaling::SendAccessState() {
  calls.push_back(base::Sprintf("access-state paused=%d screen=%d input=%d terminal=%d", int(Paused), int(ScreenAllowed),
                                int(InputAllowed), int(TerminalAllowed)));
}

void FakeSignaling::Heartbeat() { calls.push_back("heartbeat"); }

DoneSignal FakeSignaling::Sleep() {
  calls.push_back("sleep");
  return flushed;
}

void FakeSignaling::Wake() { calls.push_back("wake"); }

void FakePower::Set(bool keepReachable, bool allowed) {
  calls.push_back(base::Sprintf("set keep=%d allowed=%d", int(keepReachable), int(allowed)));
  bool nowActive = keepReachable && allowed;
  // Either value changing counts: from the initial state, Set(true, false) leaves active false but
  // turns mode true, so OnChange fires; the same call again is silent. Both fields are stored
  // first, so the hook reads the new state.
  bool changedState = nowActive != active || mode != keepReachable;
  active = nowActive;
  mode = keepReachable;
  if (changedState && hooks.OnChange) hooks.OnChange();
}

std::optional<base::Json> FakeHealth::Sample(base::SteadyTime, bool force) {
  asked.push_back(force);
  if (samples.empty()) return std::nullopt;
  base::Json s = samples.front();
  samples.pop_front();
  return s;
}

std::string FakeSystem::CountryName(const std::string& code) {
  auto it = countries.find(code);
  return it == countries.end() ? "" : it->second;
}

namespace {
void record(std::vector<std::string>* log, const std::string& name, const std::string& what) {
  if (log) log->push_back(name.empty() ? what : name + " " + what);
}
}  // namespace

void FakeSession::Start() {
  record(log, name, "start");
  if (onStart) onStart();
}

void FakeSession::HandleSignal(const base::Json& m) {
  record(log, name, "signal " + base::GetString(m, "type").value_or(""));
}

void FakeSession::Stop() {
  record(log, name, "stop");
  if (onStop) onStop();
}

base::Error FakeSession::ApproveIdentity(const std::string& code) {
  record(log, name, "approve " + code);
  return approveError;
}

SessionFactory FakeSessions::Factory() {
  return [this](SessionOptions o, SessionHooks h) {
    auto s = std::make_unique<FakeSession>();
    // Numbered from the sessions made so far, so the first is S1. The shape hook runs before the
    // session joins made and may still change its name or log.
    s->name = "S" + std::to_string(made.size() + 1);
    s->log = &log;
    s->terminalOnly = o.TerminalOnly;
    if (shape) shape(*s);
    made.push_back(Made{std::move(o), std::move(h), s.get()});
    return std::unique_ptr<ModelSession>(std::move(s));
  };
}

// The store, health and system pointers are set on return; signaling, power and terminals stay
// null until the model calls their factories. Those factories capture this, so the world must stay
// in place as long as they may be called.
ModelNeighbours FakeWorld::Neighbours(const base::Clock& clock) {
  ModelNeighbours n;
  n.Clock = &clock;
  n.Version = "0.1.49";
  auto st = std::make_unique<FakeStore>();
  st->stored = initialSettings;
  st->credentials = initialCredentials;
  st->openNotice = openNotice;
  st->keepSettingsFile = keepSettingsFile;
  store = st.get();
  n.Store = std::move(st);
  n.NewSession = sessions.Factory();
  n.API = api;
  n.NewSignaling = [this](SignalingHooks h, LoopOps) {
    auto s = std::make_unique<FakeSignaling>(std::move(h));
    signaling = s.get();
    return std::unique_ptr<ModelSignaling>(std::move(s));
  };
  n.NewPower = [this](PowerHooks h) {
    auto p = std::make_unique<FakePower>(std::move(h));
    power = p.get();
    return std::unique_ptr<ModelPower>(std::move(p));
  };
  auto h = std::make_unique<FakeHealth>();
  health = h.get();
  n.Health = std::move(h);
  auto sys = std::make_unique<FakeSystem>();
  system = sys.get();
  n.System = std::move(sys);
  if (withTerminals) {
    n.NewTerminals = [this] {
      auto t = std::make_shared<FakeTerminals>();
      terminals = t.get();
      return std::shared_ptr<terminal::Manager>(std::move(t));
    };
  }
  n.TakeEnv = [this](const char* name) {
    auto it = env.find(name);
    if (it == env.end()) return std::string();
    std::string v = it->second;
    env.erase(it);
    return v;
  };
  n.DefaultOpenDesktop = defaultOpener;
  return n;
}

DesktopOpener ScriptedOpener::Opener() {
  return [this](const std::string& display) -> base::Result<std::shared_ptr<desktop::Desktop>> {
    asked.push_back(display);
    if (results.empty()) return base::Error::New("no scripted desktop");
    // The last result is copied and kept: with A and B scripted, the calls give A, B, B.
    if (results.size() == 1) return results.front();
    base::Result<std::shared_ptr<desktop::Desktop>> r = std::move(results.front());
    results.pop_front();
    return r;
  };
}

}  // namespace agent

namespace agent {

bool JumpClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, base::SteadyTime deadline,
                          const std::function<bool()>& done) const {
  if (done()) return true;
  // The limit is recorded even when the deadline has passed, as zero or a negative span. The
  // condition is asked again after the jump, since it may depend on the time.
  waits.push_back(deadline - Now());
  if (deadline > Now()) const_cast<JumpClock*>(this)->Advance(deadline - Now());
  return done();
}

LogCapture::LogCapture() : file_(std::tmpfile()) { base::SetLogFile(file_, false); }

LogCapture::~LogCapture() { base::SetLogFile(nullptr, true); }

std::vector<std::string> LogCapture::Lines() const {
  base::FlushLog();
  std::vector<std::string> out;
  std::string all;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // Reads at an explicit offset, which leaves the file position the logger writes at untouched.
    ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace agent
