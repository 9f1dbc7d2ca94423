// The owner helper: a loopback listener in the installed owner's session
// that carries out the broker's clipboard, file and console requests as
// that person. The broker's end is OwnerDataBridge (bridge.h).
//
//   HelperOptions o;
//   o.environment = env::Current();
//   o.pickFile = ...;  o.pickFiles = ...;       // the owner's file dialogs
//   ASSIGN_OR_RETURN(agent::StopFunc stop, agent::StartOwnerDataHelper(o));
//   ...
//   stop();                                     // when the tray exits
//
// At start the helper publishes owner.endpoint and owner.token (0600) in the
// runtime folder; the broker proves it knows the token and the helper proves
// it back, without the token crossing the wire (auth.h). Stopping removes
// both files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/agent/userdata_owner_host.h"
#include "internal/platform/identities/identities.h"
#include "internal/terminal/manager.h"
#include "internal/transfer/transfer.h"

namespace agent {

inline constexpr std::chrono::milliseconds kWatchInterval{250};
inline constexpr std::chrono::seconds kReplyWriteTimeout{3};
// Proven connections served at once; more are closed after their proof.
inline constexpr size_t kMaxConnections = 16;
// Connections that may wait for their proof at once, per local account and
// in all; more are closed at once, so silent peers of another account never
// keep the broker out.
inline constexpr size_t kProofsPerAccount = 4;
inline constexpr size_t kMaxProofs = 64;

using StopFunc = std::function<void()>;
using FilesFactory = std::function<std::unique_ptr<transfer::FileTransport>(transfer::ControllerOptions)>;

struct HelperOptions {
  env::Environment environment;
  // Where the owner's console switch is kept; empty: consoleSwitchPath().
  std::string consoleSwitch;
  // The owner's Downloads folder; uploads go to its "Tavilo Transfers".
  std::string downloads;
  transfer::PickFileFunc pickFile;    // may be empty
  transfer::PickFilesFunc pickFiles;  // may be empty
  // Starts the owner's consoles; empty: the user's shell.
  terminal::Opener openConsole;
  // Makes each connection's file transfer; empty: a transfer Controller.
  FilesFactory makeFiles;
  platform::identities::Identities* identities = nullptr;  // null: the process's
  base::Clock* clock = nullptr;                            // null: the real clock
  // How long a broker has to prove the token, on the real clock.
  std::chrono::milliseconds authTimeout = std::chrono::seconds(5);
};

// "Tavilo's owner identity is unavailable" when owner.sid can't be read;
// "this Windows session is not Tavilo's installed owner" when its bytes are
// not exactly this process user's SID; else serveOwnerHelper with the
// owner's session.
base::Result<StopFunc> StartOwnerDataHelper(HelperOptions options);
// Publishes the endpoint and token and starts accepting. A file left at
// either path by an earlier helper of this user is removed first; anything
// else there (another user's file, a link, a folder) fails the start.
base::Result<StopFunc> serveOwnerHelper(std::shared_ptr<OwnerHost> host, HelperOptions options);

}  // namespace agent
