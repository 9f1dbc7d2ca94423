/*
 * Folds settings, desktop capabilities, signalling state and the session into one Status snapshot
 * and hands it to listeners. Construction wires the signalling and power hooks back into the
 * model. Start opens the desktop before it connects, so the access flags are already set when the
 * connection begins. After that a 15-second tick polls console permission, sends the heartbeat and
 * health, and checks the desktop. The setters share one path: change the setting, save it, tell
 * signalling or power, then call changed(). Shutdown stops the tick before it takes the rest down.
 */
#include "internal/agent/model.h"

#include <cmath>

#include "internal/agent/texts.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kTickPeriod = 15s;
// Holds back unforced attempts only. With a forced attempt at 0 s that failed, a tick at 6 s is
// skipped and the next one at 21 s tries again.
constexpr auto kDesktopRetry = 10s;
constexpr auto kAllowWait = 10s;
constexpr auto kFlushLimit = 1s;

// Decides whether setCaps does anything at all. A capability field left out of this comparison
// could change without reaching signalling or the listeners.
bool sameCaps(const desktop::Capabilities& a, const desktop::Capabilities& b) {
  return a.Screen == b.Screen && a.Input == b.Input && a.TypesText == b.TypesText &&
         a.Restricted == b.Restricted && a.ClipboardUnavailable == b.ClipboardUnavailable &&
         a.Resizable == b.Resizable && a.Session == b.Session && a.Server == b.Server &&
         a.Problem == b.Problem;
}

// Percent-encodes everything but the unreserved characters, so a code from
// the server can't change what the approval link opens.
std::string queryEscape(const std::string& s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 would be in a signed char.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte: "A B&" becomes "A%20B%26", and a character of two UTF-8 bytes becomes
      // two escapes.
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

}  // namespace

// A clock passed in is kept by reference, so it must outlive the model. The hooks set up below
// capture the bare model pointer, which is why the destructor has to end the threads that call
// them.
Model::Model(ModelOptions o, ModelNeighbours n)
    : env(std::move(o.Env)),
      loop(std::move(o.Loop)),
      clock(n.Clock ? *n.Clock : base::RealClock()),
      version(std::move(n.Version)),
      store(std::move(n.Store)),
      health(std::move(n.Health)),
      system(std::move(n.System)),
      newEncoderFactory(std::move(n.NewEncoderFactory)),
      takeEnv(std::move(n.TakeEnv)),
      openDesktop(o.OpenDesktop ? std::move(o.OpenDesktop) : std::move(n.DefaultOpenDesktop)),
      newFileTransport(std::move(o.NewFileTransport)),
      newTerminalTransport(std::move(o.NewTerminalTransport)),
      terminalAllowed(std::move(o.TerminalAllowed)),
      setTerminalAllowed(std::move(o.SetTerminalAllowed)),
      stopTerminals(std::move(o.StopTerminals)),
      allowQuit(!o.ServiceMode),
      preferred(std::move(o.Preferred)),
      newSession(std::move(n.NewSession)) {
  server = std::move(n.API);
  StoreOpened opened = store->Open();
  settings = std::move(opened.settings);
  notice = std::move(opened.notice);
  keepSettingsFile = opened.keepSettingsFile;
  // Own consoles are created only when no terminal transport was given. Otherwise `terminals`
  // stays null, and allowTerminal and SetAllowTerminal choose their path by that null.
  if (!newTerminalTransport && n.NewTerminals) {
    terminals = n.NewTerminals();
    if (terminals) terminals->SetAllowed(settings.AllowTerminal);
  }
  // Set in memory only; the name reaches the settings file with the next save.
  if (settings.DeviceName.empty()) settings.DeviceName = system->DefaultComputerName();

  SignalingHooks sh;
  sh.OnMessage = [this](const base::Json& m) { handleSignal(m); };
  sh.OnState = [this](bool on, const std::string& why) { signalingState(on, why); };
  sh.OnRevoked = [this] { handleRemoval(); };
  sh.OnNegotiationOverflow = [this](const std::string& id) {
    // With no session activeSessionID is empty, so an empty id would match it. The comparison also
    // drops an overflow that belongs to an earlier session.
    if (!id.empty() && id == activeSessionID) {
      endSession("session.failed", "signaling-overflow", "signaling-overflow", true);
    }
  };
  // This hook runs on a connecting thread of signalling, not on the loop. What it calls must stay
  // away from loop-only state such as `settings`; the id and token come in as arguments.
  sh.BeforeConnect = [this](const api::Context& ctx, const std::string& id, const std::string& token) {
    return registerIdentity(ctx, id, token);
  };
  signaling = n.NewSignaling(std::move(sh), loop);
  std::tie(root, cancelRoot) = api::Context::Background().WithCancel();

  PowerHooks ph;
  ph.OnSleep = [this] { return willSleep(); };
  ph.OnWake = [this] { didWake(); };
  ph.OnChange = [this] {
    sendReachability();
    changed();
  };
  ph.Post = loop.Post;
  power = n.NewPower(std::move(ph));
}

// Ends the tick and the threads only; ending the session and closing the desktop is left to
// Shutdown. The contexts are cancelled before the join, which would otherwise wait for running
// requests to finish by themselves.
Model::~Model() {
  if (stopTick) {
    stopTick();
    stopTick = nullptr;
  }
  // Workers end with their context; a late approval is then taken back by
  // its worker before the join returns.
  if (cancelEnroll) cancelEnroll();
  cancelRoot();
  workers.JoinAll();
  // Its connecting threads call back into the model; they end here.
  signaling.reset();
}

std::unique_ptr<Model> NewModel(ModelOptions options, ModelNeighbours neighbours) {
  return std::make_unique<Model>(std::move(options), std::move(neighbours));
}

// Needs both the id and its stored credential, so an id whose credential is gone counts as not
// enrolled. The store is asked on each call, including the one from Status().
bool Model::enrolled() {
  return !settings.DeviceID.empty() && store->Credential(settings.DeviceID).has_value();
}

// The outside callback wins over the model's own consoles. With neither, the answer is false even
// if the saved setting says true.
bool Model::allowTerminal() {
  if (terminalAllowed) return terminalAllowed();
  if (terminals) return settings.AllowTerminal;
  return false;
}

void Model::Start() {
  if (takeEnv) {
    if (std::string v = takeEnv("TAVILO_RESTARTED_FOR_UPDATE"); !v.empty()) {
      // A damaged store file found at start is still news after the update.
      std::string found = std::move(notice);
      notice = base::Sprintf(texts::kUpdatedFormat, env.AppName, version);
      if (!found.empty()) notice += " " + found;
    }
  }
  if (newEncoderFactory) encoders = newEncoderFactory();
  // `caps` is still unset, so this call always gets through setCaps and fills the screen and input
  // flags before connect() below.
  refreshDesktop(true);
  signaling->Paused = settings.Paused;
  signaling->TerminalAllowed = allowTerminal();
  power->Start();
  updatePower();
  // Checked here because connect() without a credential sets an error text, which a computer not
  // yet added would then show from the start.
  if (!settings.DeviceID.empty() && store->Credential(settings.DeviceID)) connect();
  // A tick queued before Shutdown or the model's end still comes; it finds
  // the tick stopped and does nothing.
  stopTick = loop.Every(kTickPeriod, [this, weak = std::weak_ptr<int>(alive)] {
    // The weak pointer is tested first because stopTick is read through the model, which may no
    // longer exist.
    if (weak.lock() && stopTick) tick();
  });
}

void Model::tick() {
  // Permission can change outside the model through the terminalAllowed callback, so it is polled.
  syncTerminalAllowed();
  signaling->Heartbeat();
  reportHealth(false);
  refreshDesktop(false);
}

void Model::Shutdown() {
  // A tick after this point would reopen the desktop and talk to the server
  // again, so the tick ends first.
  if (stopTick) {
    stopTick();
    stopTick = nullptr;
  }
  // Ended before Disconnect, so what the session's end sends to the server can still be among the
  // messages flushed below.
  endSession("session.hostStopped", "", "", true);
  if (terminals) terminals->StopAll();
  if (stopTerminals) stopTerminals();
  abandonEnrollment();
  DoneSignal flushed = signaling->Disconnect();
  // Blocks the loop for at most one second; on a timeout the shutdown carries on and the unsent
  // messages are given up.
  if (!flushed.WaitFor(clock, kFlushLimit)) base::Logf("signaling: queued messages not written at quit");
  power->Stop();
  if (desk) {
    desk->Close();
    desk.reset();
  }
}

// An open desktop is kept while it reports a screen or names a problem; with neither it is closed
// and opened anew. `force` only skips the retry wait and never reopens a desktop that is kept.
void Model::refreshDesktop(bool force) {
  if (desk) {
    desktop::Capabilities now = desk->Capabilities();
    if (now.Screen || !now.Problem.empty()) {
      desktopProblem = now.Problem;
      setCaps(now);
      return;
    }
    closeDesktop();
    // Publishes the loss at once, since the retry wait below may return before a new desktop is
    // opened.
    setCaps(now);
  }
  auto at = clock.Now();
  if (!force && lastDesktop && at - *lastDesktop < kDesktopRetry) return;
  lastDesktop = at;
  display = preferred;
  desktop::Capabilities apply;
  apply.Session = "none";
  base::Result<std::shared_ptr<desktop::Desktop>> opened =
      openDesktop ? openDesktop(display) : base::Result<std::shared_ptr<desktop::Desktop>>(
                                               base::Error::New("no desktop in this process"));
  // Turns a success holding a null pointer into an error, so the branch below can use the desktop
  // without another check.
  if (opened.ok() && !*opened) opened = base::Error::New("the desktop opener gave no desktop");
  if (!opened.ok()) {
    // A repeated failure is logged once, not on every retry. Success clears the text, so the same
    // failure is logged again if it comes back later.
    if (opened.error().Text() != desktopError) {
      desktopError = opened.error().Text();
      base::Logf("desktop %s: %v", display, opened.error());
    }
    desktopProblem = texts::kCantShowDesktop;
  } else {
    desk = std::move(*opened);
    apply = desk->Capabilities();
    desktopProblem = apply.Problem;
    desktopError.clear();
  }
  setCaps(apply);
}

void Model::closeDesktop() {
  if (!desk) return;
  // A console-only session never used the screen, so losing the desktop
  // leaves it running.
  if (webRTC && !webRTC->TerminalOnly()) {
    errorMessage = texts::kDesktopWentAway;
    // The session ends before the desktop is closed, so it does not go on using a closed one.
    endSession("session.failed", "display gone", "capture-stopped", true);
  }
  desk->Close();
  desk.reset();
}

// Every capability change takes effect here, and an unchanged value costs nothing. The flags are
// stored while offline too; only the message waits for a connection.
void Model::setCaps(const desktop::Capabilities& c) {
  if (caps && sameCaps(*caps, c)) return;
  caps = c;
  host = system->Host();
  base::Logf("desktop: session=%s server=%q screen=%v input=%v resizable=%v", c.Session, c.Server, c.Screen,
             c.Input, c.Resizable);
  signaling->ScreenAllowed = c.Screen;
  signaling->InputAllowed = c.Input;
  if (online) signaling->SendAccessState();
  // Removes just the message about a browser that tried to connect, and only once both screen and
  // input work. Other errors stay.
  if (c.Screen && c.Input && errorMessage.starts_with(texts::kBrowserTriedPrefix)) errorMessage.clear();
  changed();
}

void Model::SetPaused(bool p) {
  if (p == settings.Paused) return;
  settings.Paused = p;
  saveSettings();
  // The flag is set before the access state is sent, so the server hears the new value.
  signaling->Paused = p;
  signaling->SendAccessState();
  if (p) endSession("session.paused", "", "", false);
  updatePower();
  changed();
}

void Model::SetKeepReachable(bool on) {
  settings.KeepReachable = on;
  saveSettings();
  updatePower();
  changed();
}

void Model::SetAllowTerminal(bool on) {
  bool value = setTerminalAllowed ? setTerminalAllowed(on) : on;
  // With neither own consoles nor an outside setter, nothing could carry out the permission:
  // asking for true then saves and publishes false.
  if (!terminals && !setTerminalAllowed) value = false;
  settings.AllowTerminal = value;
  saveSettings();
  if (terminals) terminals->SetAllowed(value);
  signaling->TerminalAllowed = value;
  signaling->SendAccessState();
  changed();
}

void Model::syncTerminalAllowed() {
  bool value = allowTerminal();
  // Signalling's flag serves as the last published value, so a tick without a change sends
  // nothing.
  if (value == signaling->TerminalAllowed) return;
  signaling->TerminalAllowed = value;
  settings.AllowTerminal = value;
  signaling->SendAccessState();
  changed();
}

base::Error Model::writeSettings(const Settings& s) {
  // It may still hold the enrolment that could not be read.
  if (keepSettingsFile)
    return base::Errorf("%s/settings.json is damaged and could not be moved aside, so it is not written over",
                        store->Dir());
  return store->Save(s);
}

// A failed write does not undo the change in memory. It sets `unsaved`, and shownError reports
// that until a later save succeeds.
void Model::saveSettings() {
  base::Error err = writeSettings(settings);
  if (err) base::Logf("save settings: %v", err);
  unsaved = static_cast<bool>(err);
}

// Must run after each change to enrolment, pause or KeepReachable, because power gets the combined
// result and does not read the settings itself.
void Model::updatePower() {
  powerMode = settings.KeepReachable;
  power->Set(settings.KeepReachable, enrolled() && !settings.Paused);
}

void Model::sendReachability() {
  base::Json m = {{"type", "host.reachability"},
                  {"mode", powerMode ? "always" : "off"},
                  {"active", power->Active()},
                  {"lidClosed", false}};
  // While paused the mode still reads "always"; the reason accompanies it.
  if (powerMode && settings.Paused) m["reason"] = "paused";
  signaling->Send(m);
}

DoneSignal Model::willSleep() {
  // Comes before Sleep(), so the session's end can still be sent. The returned signal lets the
  // power side wait for that.
  if (!activeSessionID.empty()) endSession("session.failed", "sleep", "host-asleep", true);
  return signaling->Sleep();
}

void Model::didWake() { signaling->Wake(); }

void Model::reportHealth(bool force) {
  if (!online || !health) return;
  std::optional<base::Json> sample = health->Sample(clock.Now(), force);
  if (!sample) return;
  base::Json m = {{"type", "host.health"}};
  // The sample's entries go to the top level beside the type: {"a": 1} becomes {"type":
  // "host.health", "a": 1}.
  for (auto& [k, v] : sample->items()) m[k] = v;
  signaling->Send(m);
}

// Ids come from a counter and are not reused, so an old unsubscribe cannot hit a newer listener.
// The returned function holds the bare model pointer and must not be called once the model is
// gone.
std::function<void()> Model::Subscribe(std::function<void(const agent::Status&)> listener) {
  uint64_t id = nextID++;
  listeners[id] = listener;
  listener(Status());
  return [this, id] { listeners.erase(id); };
}

void Model::changed() {
  if (listeners.empty()) return;
  agent::Status s = Status();
  // A listener may subscribe or unsubscribe while being called; walk a copy.
  auto snapshot = listeners;
  for (auto& [id, fn] : snapshot) {
    // Skips a listener that an earlier one removed in this round. One added during the round is
    // not in the copy, but Subscribe has already given it the current status.
    if (listeners.count(id)) fn(s);
  }
}

// The text about unsaved settings is derived from `unsaved`, so it remains after this until a save
// works.
void Model::DismissMessages() {
  errorMessage.clear();
  notice.clear();
  changed();
}

base::Error Model::RequestDesktopPermission(bool) {
  if (working) return base::Error::New(texts::kFinishCurrentAction);
  refreshDesktop(true);
  // The reply carries this text whatever the retry achieved; its outcome shows in Status.
  return base::Error::New(texts::kNoPermissionDialog);
}

std::string Model::shownError() {
  if (!errorMessage.empty()) return errorMessage;
  if (unsaved) return base::Sprintf(texts::kCouldNotSaveFormat, store->Dir(), env.AppName);
  return "";
}

int64_t Model::allowInSeconds() {
  if (!pendingComputer || !pendingComputer->NewAccount) return 0;
  auto left = kAllowWait - (clock.Now() - confirmStarted);
  if (left <= decltype(left)::zero()) return 0;
  // Rounds up, so zero appears only when the wait is over: 3.2 s after confirmStarted, 6.8 s are
  // left and 7 is shown.
  return static_cast<int64_t>(std::ceil(std::chrono::duration<double>(left).count()));
}

std::string Model::approvalURL() {
  if (!pendingCode) return "";
  return env.AppURL + "/device?user_code=" + queryEscape(pendingCode->UserCode);
}

agent::Status Model::Status() {
  agent::Status s;
  bool isEnrolled = enrolled();
  s.App = env.AppName;
  s.Environment = env.Name;
  s.Version = version;
  s.AppURL = env.AppURL;
  s.Enrolled = isEnrolled;
  s.DeviceName = settings.DeviceName;
  if (isEnrolled) s.AccountEmail = settings.AccountEmail;
  s.Online = online;
  s.Paused = settings.Paused;
  s.AllowTerminal = signaling->TerminalAllowed;
  s.KeepReachable = settings.KeepReachable;
  s.KeptAwake = power->Active();
  s.OpenAtLogin = system->OpenAtLogin();
  s.Working = working;
  if (!activeSessionID.empty()) s.Session = SessionStatus{sessionActive, SessionSummary()};
  // An expired code is left out of the snapshot even though the field still holds it. Expiry goes
  // by wall time, unlike the Allow countdown, which uses the steady clock.
  if (!identityCode.empty() && clock.WallNow() < identityExpires) {
    s.Identity = IdentityStatus{identityCode, identityExpires};
  }
  if (pendingCode) {
    s.PendingCode = agent::PendingCode{pendingCode->UserCode, DisplayCode(pendingCode->UserCode), approvalURL(),
                                       pendingExpires};
  }
  if (pendingComputer) {
    s.PendingComputer = agent::PendingComputer{pendingComputer->AccountEmail, pendingComputer->NewAccount,
                                               allowInSeconds(), texts::kScamWarning};
  }
  s.Error = shownError();
  s.Notice = notice;
  desktop::Capabilities c = caps.value_or(desktop::Capabilities{});
  s.Desktop.Display = display;
  s.Desktop.Session = c.Session;
  s.Desktop.Server = c.Server;
  s.Desktop.Screen = c.Screen;
  s.Desktop.Input = c.Input;
  s.Desktop.Resizable = c.Resizable;
  s.Desktop.PermissionPending = permissionPending;
  // A known problem comes first; without one, the waiting text appears only while there is no
  // screen.
  s.Desktop.Problem = !desktopProblem.empty() ? desktopProblem : (c.Screen ? "" : texts::kWaitingForScreen);
  // Computed last because it reads the fields filled in above.
  s.Headline = ComputeHeadline(s);
  return s;
}

}  // namespace agent

#include "internal/agent/loop.h"

namespace agent {

// The three functions refer to the loop without owning it, so the loop must outlive every copy,
// including the model's.
LoopOps LoopOpsOf(Loop& l) {
  LoopOps ops;
  ops.Post = [&l](std::function<void()> fn) { l.Post(std::move(fn)); };
  ops.After = [&l](std::chrono::nanoseconds d, std::function<void()> fn) { return l.After(d, std::move(fn)); };
  ops.Every = [&l](std::chrono::nanoseconds d, std::function<void()> fn) { return l.Every(d, std::move(fn)); };
  return ops;
}

}  // namespace agent
