// Constants and helpers shared by the session's source files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/session/media_parts.h"
#include "internal/session/stack.h"

namespace session {

inline constexpr const char* kControlLabel = "qz.control.v1";
inline constexpr const char* kTerminalLabel = "qz.terminal.v1";
inline constexpr const char* kPointerLabel = "qz.pointer.v1";
inline constexpr const char* kFilesLabel = "qz.files.v1";
inline constexpr const char* kCursorLabel = "qz.cursor.v1";

inline constexpr const char* kNegotiationFailedMessage =
    "A browser couldn't connect to this computer. Try connecting again from the browser.";
inline constexpr const char* kIdentityFailedMessage =
    "The browser could not verify this computer. Connect again to retry.";
inline constexpr const char* kControlClosedMessage =
    "The browser closed its control connection, so the session ended. Reconnect from the browser.";

// The identity proof must be accepted this long after Start.
inline constexpr std::chrono::minutes kIdentityWindow{5};
// A control channel open this long with no identity challenge is logged once:
// the browser's first message was most likely lost (see identityWaitLine).
inline constexpr std::chrono::seconds kChallengeWait{10};
// An unanswered ICE-restart offer blocks new restarts only this long.
inline constexpr std::chrono::seconds kRestartAnswerWait{10};
// A closed control channel ends the session after this long, unless the
// browser's departure stopped it first.
inline constexpr std::chrono::seconds kControlClosedGrace{2};

// Remote candidates held until the answer, and the longest candidate text
// or media id taken: real candidate lines are a few hundred bytes.
inline constexpr size_t kMaxPendingCandidates = 256;
inline constexpr size_t kMaxCandidateBytes = 4096;

inline constexpr uint64_t kTerminalDropBytes = 4u << 20;
inline constexpr uint64_t kTerminalBusyBytes = 1u << 20;
inline constexpr uint64_t kBinaryRefuseBytes = 1u << 20;

// The session's pipeline as stack threads see it.
struct PipeSlot {
  std::shared_ptr<Pipeline> get() {
    std::lock_guard lock(mu);
    return pipe;
  }
  void set(std::shared_ptr<Pipeline> p) {
    std::lock_guard lock(mu);
    pipe = std::move(p);
  }
  std::mutex mu;
  std::shared_ptr<Pipeline> pipe;  // guarded by mu
};

// False when the channel is absent or not open, or the send failed. A
// message above the stack's limit (rtc::DataChannel::kMaxMessageSize) is
// not sent and logged with its type.
bool channelSendJSON(const std::shared_ptr<Channel>& ch, const base::Json& message);
// Also false while 1 MiB or more waits in the channel.
bool channelSendBinary(const std::shared_ptr<Channel>& ch, std::string_view bytes);

// The media debug line for the `earlier`-th control message before the
// identity is accepted: its type as sent when it is short, else only its
// length; nothing past the first kMaxPreIdentityNotes, as a browser may send
// any number of anything before it is verified.
inline constexpr int kMaxPreIdentityNotes = 20;
inline constexpr size_t kMaxNotedTypeBytes = 64;
std::optional<std::string> preIdentityNote(const std::string& type, int earlier);

// Runs fn on a thread owned by the process's closer, without waiting for it.
void closeInBackground(std::function<void()> fn);

}  // namespace session
