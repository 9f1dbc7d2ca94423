// Holding the credential: connecting with it, replacing it, removing the
// computer from its account, reporting the account, the server's removal,
// the identity registration before each connection, and the machine
// service's import of a user's enrolment.
#include "internal/agent/model.h"

#include "internal/api/errors.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

// Reads the token from the store each time, so a replaced one is picked up by simply connecting
// again. It also clears errorMessage, so a caller with an error to show must set it afterwards.
void Model::connect() {
  if (std::optional<std::string> token = store->Credential(settings.DeviceID)) {
    errorMessage.clear();
    signaling->Connect(settings.DeviceID, *token);
  } else {
    errorMessage = "Add this computer to your account first.";
  }
}

void Model::Reconnect() {
  // Without this check connect() would put up its error on a computer that was never added.
  if (!enrolled()) return;
  connect();
  changed();
}

// Ends the session and the connection first, then asks the server on a worker and applies the
// answer on the loop. `working` keeps other account operations out in the meantime.
void Model::ReplaceCredential() {
  std::optional<std::string> token = store->Credential(settings.DeviceID);
  if (!token || working) return;
  working = true;
  errorMessage.clear();
  endSession("session.hostStopped", "", "", true);
  signaling->Disconnect();
  changed();
  std::string id = settings.DeviceID;
  // The worker gets copies of the id and token because `settings` belongs to the loop.
  startWorker([this, srv = server, ctx = root, id, old = *token, post = poster()] {
    base::Result<std::string> fresh = srv->ReplaceCredential(ctx, id, old);
    post([this, srv, ctx, id, fresh] {
      working = false;
      // The enrolment may have been cleared or changed while the request ran. A late answer then
      // only resets `working`.
      if (settings.DeviceID == id) {
        // The server no longer accepts this credential, so it is treated as a removal.
        // handleRemoval calls changed() itself, hence the early return.
        if (!fresh.ok() && api::IsUnauthorized(fresh.error())) {
          handleRemoval();
          return;
        }
        if (!fresh.ok()) {
          base::Logf("credential replacement failed: %v", fresh.error());
          connect();
          errorMessage = "Couldn't replace the sign-in key. Try again.";
        } else if (base::Error err = store->SaveCredential(id, *fresh)) {
          // The server holds only the new token now, which this computer
          // could not keep: take it off rather than leave it unreachable.
          base::Logf("save credential: %v", err);
          // Needs its own worker because the request would block the loop. It carries the new
          // token along, since the store failed to keep it.
          startWorker([srv, ctx, id, token = *fresh] {
            if (base::Error e = srv->Remove(ctx, id, token)) base::Logf("removing after a failed save: %v", e);
          });
          clearEnrollment();
          errorMessage = "Couldn't save the new sign-in key, so this computer was taken off your account. Check that " +
                         store->Dir() + " is writable, then add it again.";
        } else {
          connect();
          notice = "Replaced this computer's sign-in key. The old one no longer works.";
        }
      }
      changed();
    });
  });
}

void Model::RemoveFromAccount() {
  if (working) return;
  std::optional<std::string> token = store->Credential(settings.DeviceID);
  working = true;
  errorMessage.clear();
  endSession("session.hostStopped", "", "", true);
  signaling->Disconnect();
  changed();
  std::string id = settings.DeviceID;
  startWorker([this, srv = server, ctx = root, id, token, post = poster()] {
    bool serverDone = false;
    if (token) {
      base::Error err = srv->Remove(ctx, id, *token);
      // A rejected credential counts as done: the server already refuses this computer.
      serverDone = !err || api::IsUnauthorized(err);
      if (!serverDone) base::Logf("remove: %v", err);
    }
    post([this, id, serverDone] {
      if (settings.DeviceID == id) {
        // Runs whatever the server answered, also when there was no token to send. Only the notice
        // differs, telling the person whether the account may still list the computer.
        clearEnrollment();
        notice = serverDone ? "Removed. This computer can't be reached from your account any more."
                            : "Removed from this computer. If it still appears in your account, remove it there.";
      }
      working = false;
      changed();
    });
  });
}

// Differs from removal when the request fails: the enrolment is kept and the computer connects
// again, so the report can be retried.
void Model::Report(const std::string& reason) {
  std::optional<std::string> token = store->Credential(settings.DeviceID);
  if (!token || working) return;
  working = true;
  errorMessage.clear();
  notice.clear();
  endSession("session.hostStopped", "", "", true);
  signaling->Disconnect();
  changed();
  std::string id = settings.DeviceID;
  startWorker([this, srv = server, ctx = root, id, token = *token, reason, post = poster()] {
    base::Error err = srv->Report(ctx, id, token, reason);
    // An unauthorized answer takes the success branch below, which clears the enrolment.
    if (api::IsUnauthorized(err)) err = {};
    post([this, id, err] {
      working = false;
      if (settings.DeviceID == id) {
        if (err) {
          base::Logf("report failed: %v", err);
          connect();
          errorMessage = api::IsRateLimited(err)
                             ? std::string(api::kRateLimitedText)
                             : "Couldn't send the report. Remove this computer from the account instead, or try again.";
        } else {
          clearEnrollment();
          notice = "Reported. This computer was removed from that account, and Tavilo will review it.";
        }
      }
      changed();
    });
  });
}

void Model::handleRemoval() {
  clearEnrollment();
  errorMessage.clear();
  notice = "This computer was removed from your account. Add it again to use it remotely.";
  changed();
}

// The session ends while signalling can still carry its message. The caller sets its own texts
// afterwards and calls changed(), which is not done here.
void Model::clearEnrollment() {
  endSession("session.hostStopped", "", "", true);
  if (terminals) terminals->StopAll();
  if (stopTerminals) stopTerminals();
  // Disconnect ends a connecting attempt's context first, so its identity
  // registration can no longer create the key deleted below.
  signaling->Disconnect();
  store->DeleteCredential();
  store->DeleteIdentityKey();
  settings.DeviceID.clear();
  settings.AccountEmail.clear();
  // Saved after the id and email are emptied, so the file no longer names the enrolment.
  // DeviceName and the other settings are kept.
  saveSettings();
  online = false;
  // Has to follow the clearing above, because it asks enrolled() again and must now get false.
  updatePower();
}

// Accepts an enrolment only if this store has none or already has the same id. Credential and
// settings are written in that order, and memory changes only after both have succeeded.
base::Error Model::ImportUserStore(const StoreImport& imp) {
  const Settings& in = imp.settings;
  if (in.DeviceID.empty() || imp.Token.empty()) return base::Error::New("user store is not enrolled");
  if (!settings.DeviceID.empty() && settings.DeviceID != in.DeviceID) {
    return base::Error::New("the machine service is already enrolled as a different computer");
  }
  // Repeating an import that already took effect succeeds without writing anything. The same id
  // without its credential goes on, so the import can restore it.
  if (!settings.DeviceID.empty() && store->Credential(settings.DeviceID)) return {};
  if (!imp.Identity.empty()) RETURN_IF_ERROR(store->SaveIdentityKey(imp.Identity));
  RETURN_IF_ERROR(store->SaveCredential(in.DeviceID, imp.Token));
  if (base::Error err = writeSettings(in)) {
    // Takes the credential back out, so no token is left behind for settings that were never
    // written.
    store->DeleteCredential();
    return err;
  }
  settings = in;
  unsaved = false;
  refreshDesktop(true);
  updatePower();
  // Follows refreshDesktop, so the connection starts with current access flags.
  connect();
  changed();
  return {};
}

base::Error Model::SetOpenAtLogin(bool on) { return system->SetOpenAtLogin(on); }

// Works only with its arguments, the store and the API client. An error returned here goes back to
// signalling through the BeforeConnect hook.
base::Error Model::registerIdentity(const api::Context& ctx, const std::string& deviceID, const std::string& token) {
  base::Result<PrivateKey> key = store->IdentityKey(ctx);
  // An unusable key is wrapped as an enrolment error, with the key's own error kept as text only,
  // so callers match the enrolment error. Other failures below keep their original error for
  // matching.
  if (!key.ok() && base::Is(key.error(), ErrStoredKeyUnusable)) {
    // Retrying soon won't mend it, and it isn't the connection.
    return base::Errorf("open identity key: %v (%w)", key.error(), api::EnrollmentError(api::kIdentityKeyText));
  }
  if (!key.ok()) return base::Errorf("open identity key: %w", key.error());
  if (base::Error err = server->RegisterIdentity(ctx, deviceID, token, *key)) {
    return base::Errorf("register identity: %w", err);
  }
  return {};
}

}  // namespace agent
