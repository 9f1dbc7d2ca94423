// Adding the computer to an account: the device-code enrolment worker, the
// local allow or refuse after the approval in the browser, and the bounded
// wind-down at shutdown. Also the model's worker threads.
#include <chrono>

#include "internal/agent/model.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

// Counted in code points after trimming, so 80 two-byte characters pass although they take 160
// bytes.
constexpr size_t kMaxNameCodePoints = 80;
constexpr auto kTakeBackLimit = 10s;
// Longer than kTakeBackLimit, so a worker that has just begun a 10 s take-back can still finish
// before the shutdown stops waiting for it.
constexpr auto kWorkersAtShutdown = 12s;
constexpr auto kFinalRequestsLimit = 2s;

// Text of nothing but white space gives an empty string; without that early return, substr would
// throw on npos. "  Office PC \t" has b = 2 and its last kept character at 10, so 9 characters
// remain.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first `n` code points of UTF-8 text; continuation bytes never start one.
std::string firstCodePoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut falls where code point n + 1 starts, so a multi-byte character is kept or dropped
    // whole. With n = 1 and a two-byte letter followed by "b", index 1 is skipped and index 2
    // returns the first two bytes.
    if (count++ == n) return s.substr(0, i);
  }
  return s;
}

// Removes an approval nobody will use, so the account doesn't list a
// computer that was never added.
void takeBack(ModelAPI& server, const EnrolledComputer& pc) {
  // Starts from Background because the enrolment's own context is already cancelled by the time
  // this runs, and a request on it would end at once.
  auto [ctx, cancel] = api::Context::Background().WithTimeout(kTakeBackLimit);
  if (base::Error err = server.Remove(ctx, pc.DeviceID, pc.DeviceToken)) {
    base::Logf("taking back a cancelled addition failed: %v", err);
  }
  cancel();
}

}  // namespace

// Shared by the enrolment worker and the loop: the approval counts as shown
// once the loop applied it; a cancellation before that makes the worker take
// it back.
struct Model::EnrollHandoff {
  std::mutex mu;
  std::condition_variable cv;
  bool applied = false;  // guarded by mu
};

void Model::startWorker(std::function<void()> fn) { workers.Start(std::move(fn)); }

// Gives workers a way to run code on the loop. The weak token is tested when the closure runs, not
// when it is posted, so one still queued after the model is gone does nothing. The token isn't
// held while fn runs.
std::function<void(std::function<void()>)> Model::poster() {
  return [post = loop.Post, weak = std::weak_ptr<int>(alive)](std::function<void()> fn) {
    post([weak, fn = std::move(fn)] {
      if (weak.lock()) fn();
    });
  };
}

// An error returned here means nothing was changed or started. An empty one means only that the
// worker was launched; later failures reach the user through errorMessage.
base::Error Model::AddToAccount(const std::string& rawName, bool openPage) {
  std::string name = trimSpace(rawName);
  if (name.empty()) name = settings.DeviceName;
  name = firstCodePoints(name, kMaxNameCodePoints);
  if (enrolled()) return base::Error::New("This computer is already added to " + settings.AccountEmail + ".");
  // The two conditions cover successive phases: cancelEnroll is set until the outcome is applied,
  // pendingComputer from then until the user allows or refuses.
  if (cancelEnroll || pendingComputer) return base::Error::New("Adding this computer is already in progress.");
  if (name.empty()) return base::Error::New("Enter a name for this computer.");

  working = true;
  errorMessage.clear();
  notice.clear();
  // Saved before the server has answered, so the new name stays even if the addition fails or is
  // cancelled.
  settings.DeviceName = name;
  saveSettings();
  auto [ctx, cancel] = root.WithCancel();
  auto handoff = std::make_shared<EnrollHandoff>();
  // Cancelling comes first, then the notification under the lock. A worker that has just found the
  // context live still holds the mutex until it waits, so it can't miss the wake-up.
  cancelEnroll = [cancel, handoff] {
    cancel();
    std::lock_guard l(handoff->mu);
    handoff->cv.notify_all();
  };
  {
    // Counted on this thread before the worker exists; otherwise a shutdown in between could see
    // zero and not wait for it.
    std::lock_guard l(enrolling->mu);
    enrolling->n++;
  }
  changed();

  // The worker uses its own copies and touches the model only inside posted closures, which run on
  // the loop.
  startWorker([this, srv = server, ctx, name, openPage, handoff, post = poster(), count = enrolling] {
    // The destructor covers each return path, so the count drops only after a take-back request
    // has ended.
    struct Uncount {
      std::shared_ptr<WorkerCount> c;
      ~Uncount() {
        std::lock_guard l(c->mu);
        c->n--;
        c->cv.notify_all();
      }
    } uncount{count};

    base::Result<EnrollmentCode> code = srv->Start(ctx, name);
    if (code.ok()) post([this, ctx, c = *code, openPage] { codeArrived(ctx, c, openPage); });
    base::Result<EnrolledComputer> outcome = code.ok() ? srv->Poll(ctx, *code) : code.error();
    // The approval came in although the user had cancelled. Nothing is posted; a cancellation
    // after this check is caught by the handoff below.
    if (outcome.ok() && ctx.Done()) {
      takeBack(*srv, *outcome);
      return;
    }
    post([this, ctx, handoff, name, outcome] { enrollOutcome(ctx, handoff, name, outcome); });
    if (!outcome.ok()) return;
    bool applied;
    {
      std::unique_lock l(handoff->mu);
      // The cancel operation wakes this wait; the period only guards
      // against a model that went away without cancelling.
      while (!handoff->applied && !ctx.Done()) handoff->cv.wait_for(l, 1s);
      applied = handoff->applied;
    }
    // Decided from the copy, after the lock is released, so the request of up to 10 s doesn't
    // block a loop step that needs the mutex.
    if (!applied) takeBack(*srv, *outcome);
  });
  return {};
}

void Model::codeArrived(const api::Context& ctx, const EnrollmentCode& code, bool openPage) {
  // This closure may have been queued before a cancellation; without the check it would bring back
  // a withdrawn code.
  if (ctx.Done()) return;
  pendingCode = code;
  pendingExpires = clock.WallNow() + std::chrono::seconds(code.ExpiresIn);
  // The user can act again while the browser step is open, but cancelEnroll stays set, so a second
  // addition is still refused.
  working = false;
  if (openPage) OpenApprovalPage();
  changed();
}

void Model::enrollOutcome(const api::Context& ctx, const std::shared_ptr<EnrollHandoff>& handoff,
                          const std::string& name, const base::Result<EnrolledComputer>& outcome) {
  {
    // Checking for cancellation and setting applied under one lock gives the computer exactly one
    // owner: the worker takes it back, or the model keeps it until it is allowed or refused.
    std::lock_guard l(handoff->mu);
    if (ctx.Done()) return;
    handoff->applied = true;
    handoff->cv.notify_all();
  }
  pendingCode.reset();
  working = false;
  cancelEnroll = nullptr;
  if (!outcome.ok()) {
    base::Logf("add to account failed: %v", outcome.error());
    errorMessage = api::EnrollmentText(outcome.error()).value_or(std::string(api::kFailedText));
  } else {
    pendingName = name;
    pendingComputer = *outcome;
    confirmStarted = clock.Now();
  }
  changed();
}

void Model::OpenApprovalPage() {
  if (pendingCode) system->OpenURL(approvalURL());
}

void Model::CancelAddToAccount() {
  // The worker has handed over by now, so cancelling becomes a refusal, and the computer stays
  // pending until the server confirms.
  if (pendingComputer) {
    Refuse(false);
    return;
  }
  if (cancelEnroll) {
    cancelEnroll();
    cancelEnroll = nullptr;
  }
  if (pendingCode) {
    // The device code is copied because pendingCode is cleared below while the request is still
    // running.
    startWorker([srv = server, deviceCode = pendingCode->DeviceCode] {
      auto [ctx, cancel] = api::Context::Background().WithTimeout(kTakeBackLimit);
      srv->Cancel(ctx, deviceCode);
      cancel();
    });
  }
  pendingCode.reset();
  working = false;
  changed();
}

base::Error Model::Allow() {
  if (!pendingComputer) return base::Error::New("Nothing is waiting to be allowed.");
  // A refusal in flight is removing this computer on the server; allowing
  // now would keep a credential that is about to stop working.
  if (working) return base::Error::New("Finish the current Tavilo action first.");
  if (int64_t left = allowInSeconds(); left > 0) {
    return base::Errorf("Wait %d more seconds, then allow.", left);
  }
  EnrolledComputer pc = *pendingComputer;
  pendingComputer.reset();
  Settings previous = settings;
  settings.DeviceID = pc.DeviceID;
  settings.DeviceName = pendingName;
  settings.AccountEmail = pc.AccountEmail;

  // The credential goes first, so settings naming this device are never written without its key.
  // If it fails, the settings write is skipped.
  base::Error err = store->SaveCredential(pc.DeviceID, pc.DeviceToken);
  if (!err) err = writeSettings(settings);
  if (!err) {
    unsaved = false;
    if (base::Error e = system->SetOpenAtLogin(true)) base::Logf("open at login: %v", e);
    refreshDesktop(true);
    updatePower();
    connect();
    changed();
    return {};
  }
  base::Logf("allow: %v", err);
  // Also needed when only the settings write failed, since the credential is on disk by then.
  store->DeleteCredential();
  settings = previous;
  startWorker([srv = server, ctx = root, pc] {
    if (base::Error e = srv->Remove(ctx, pc.DeviceID, pc.DeviceToken)) base::Logf("taking back the addition failed: %v", e);
  });
  errorMessage = "Couldn't save this computer's sign-in key. Check that " + store->Dir() +
                 " is writable, then try again.";
  changed();
  return base::Error::New(errorMessage);
}

void Model::Refuse(bool report) {
  if (!pendingComputer || working) return;
  working = true;
  errorMessage.clear();
  changed();
  EnrolledComputer pc = *pendingComputer;
  startWorker([this, srv = server, ctx = root, pc, report, post = poster()] {
    base::Error err = report ? srv->Report(ctx, pc.DeviceID, pc.DeviceToken, "unknown-account")
                             : srv->Remove(ctx, pc.DeviceID, pc.DeviceToken);
    // An unauthorized answer means the server no longer accepts this token, so the refusal counts
    // as done.
    if (api::IsUnauthorized(err)) err = {};
    post([this, pc, report, err] {
      working = false;
      if (err) {
        base::Logf("refusing failed: %v", err);
        if (api::IsRateLimited(err)) {
          errorMessage = std::string(api::kRateLimitedText);
        } else if (report) {
          errorMessage = "Couldn't send the report. Try again, or choose Don't allow.";
        } else {
          errorMessage = "Couldn't take this computer off " + pc.AccountEmail + ". Check the connection and try again.";
        }
      } else if (pendingComputer && pendingComputer->DeviceID == pc.DeviceID &&
                 pendingComputer->DeviceToken == pc.DeviceToken) {
        // ID and token must both match, so a late answer can't clear a different computer. After a
        // failure this is skipped and the user can retry.
        pendingComputer.reset();
        notice = report ? "Reported. This computer wasn't added, and Tavilo will review that account."
                        : "Not added. " + pc.AccountEmail + " can't reach this computer.";
      }
      changed();
    });
  });
}

// Cancels first, so that workers waiting on the server or the handoff can end, then waits for
// them, and only then sends the last requests from this thread.
void Model::abandonEnrollment() {
  if (cancelEnroll) {
    cancelEnroll();
    cancelEnroll = nullptr;
  }
  {
    std::unique_lock l(enrolling->mu);
    if (!clock.WaitUntil(enrolling->cv, l, clock.Now() + kWorkersAtShutdown, [&] { return enrolling->n == 0; })) {
      base::Logf("shutdown: an enrolment worker is still running after 12 s");
    }
  }
  if (server && (pendingCode || pendingComputer)) {
    // One 2 s limit covers whatever is sent here. A computer not yet allowed has its token only in
    // memory, so this is the last chance to remove it.
    auto [ctx, cancel] = api::Context::Background().WithTimeout(kFinalRequestsLimit);
    if (pendingCode) server->Cancel(ctx, pendingCode->DeviceCode);
    if (pendingComputer) (void)server->Remove(ctx, pendingComputer->DeviceID, pendingComputer->DeviceToken);
    cancel();
  }
  pendingCode.reset();
  pendingComputer.reset();
}

}  // namespace agent
