// Routing of the browser's data-channel messages and the capability exchange.
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/session/session.h"
#include "internal/session/session_internal.h"
#include "internal/transfer/transfer.h"

namespace session {

namespace {

// 1,099,511,627,776 bytes, or 1 TiB. The shift is done in 64 bits because it would overflow an
// int. Here the value is only announced to the browser.
constexpr int64_t kMaximumFileBytes = int64_t{1} << 40;
// Counted in bytes, not characters, for text that arrives in a single clipboard message.
constexpr size_t kClipboardTextLimit = 1'048'576;

// Covers both directions: begin, chunk and end carry content from the browser, while ready, ack
// and received answer a transfer this computer started. The single-message clipboard types are
// matched earlier in dispatch.
bool isClipboardProtocolType(const std::string& type) {
  return type == "clipboard-begin" || type == "clipboard-chunk" || type == "clipboard-ready" ||
         type == "clipboard-ack" || type == "clipboard-end" || type == "clipboard-received";
}

}  // namespace

// Returns the log line for a message that came before identity, or nothing once earlier reaches
// the limit, so a peer that is not yet accepted cannot fill the log. A very long type is replaced
// by its length.
std::optional<std::string> preIdentityNote(const std::string& type, int earlier) {
  if (earlier >= kMaxPreIdentityNotes) return std::nullopt;
  if (type.size() > kMaxNotedTypeBytes)
    return base::Sprintf("control message with a %d-byte type before identity", type.size());
  return "control message " + type + " before identity";
}

// Passes a message through its gates in a fixed order: stopped session, channel, identity, then
// the handler. Input that fails a gate is mostly dropped without a reply.
void Session::receive(const std::shared_ptr<Channel>& ch, bool isText, const std::string& data) {
  if (st.stopped) return;
  // Only the identity exchange happens before acceptance.
  if (ch != control && !st.authenticated) return;
  // Binary data has a meaning only on the files channel and must leave before the JSON parse
  // below.
  if (ch == files && !isText) {
    if (transfers) transfers->HandleBinary(data);
    return;
  }
  auto parsed = base::ParseJson(data);
  if (!parsed.ok() || !parsed->is_object()) return;
  const base::Json& message = *parsed;
  if (ch == files) {
    if (transfers) transfers->Handle(message);
    return;
  }
  if (ch == terminal) {
    if (terminalConnection) {
      terminalConnection->Handle(message);
    } else {
      // Answered rather than dropped, so the browser learns that no terminal will come.
      sendJSON(terminal, base::Json{{"type", "terminal.error"}, {"message", "Terminal access is unavailable."}});
    }
    return;
  }
  if (ch != control && ch != pointer && ch != cursor) return;
  auto type = base::GetString(message, "type");
  if (!type) return;
  if (!st.authenticated) {
    // The counter rises for each typed message, logged or not, so the limit holds for the whole
    // time before acceptance.
    if (auto note = preIdentityNote(*type, preIdentityMessages++)) logStage(*note, clock.WallNow());
    if (*type == "identity.challenge") {
      handleIdentityChallenge(message);
    } else if (*type == "identity.accept") {
      acceptIdentity();
    }
    return;
  }
  // Files and terminal messages have already returned above, so this shuts off only control,
  // pointer and cursor input.
  if (opts.TerminalOnly) return;
  // Done before each dispatch so that the checks of st.caps below use the desktop's present state.
  // It can send messages of its own, hence the second look at st.stopped.
  refreshCapabilities();
  if (st.stopped) return;
  if (debugMedia() && *type != "pointer" && *type != "measurement.request") {
    base::Logf("control message %s", *type);
  }
  dispatch(*type, message);
}

// Runs only for an accepted session with fresh capabilities. A type that matches no branch is
// ignored.
void Session::dispatch(const std::string& type, const base::Json& message) {
  if (type == "key") {
    handleKey(message);
  } else if (type == "text") {
    handleText(message);
  } else if (type == "scroll") {
    handleScroll(message);
  } else if (type == "pointer") {
    handlePointer(message);
  } else if (type == "release-all") {
    desktop->ReleaseAll();
  } else if (type == "clipboard") {
    // Dropped silently, unlike the two clipboard requests below, where the browser waits for a
    // response.
    if (st.caps.Restricted || st.caps.ClipboardUnavailable) return;
    auto text = base::GetString(message, "text");
    if (!text || text->size() > kClipboardTextLimit) return;
    if (base::Error err = desktop->SetClipboard(*text)) base::Logf("set clipboard: %v", err);
  } else if (type == "capabilities") {
    handleCapabilities(message);
  } else if (type == "quality" || type == "quality.set") {
    quality->handleQuality(message);
  } else if (type == "viewer.state") {
    // Only a boolean changes the visibility.
    auto visible = base::GetBool(message, "visible");
    if (!visible) return;
    quality->setViewerVisible(*visible, base::GetNumber(message, "visibilitySeq"));
  } else if (type == "display.select") {
    display->handleSelect(message);
  } else if (type == "measurement.request") {
    status->sendMeasurement();
  } else if (type == "picture.stalled") {
    base::SteadyTime now = clock.Now();
    // At most one new route every 10 seconds: after a restart at 0, a report at 9 seconds is
    // ignored and one at 10 is acted on. Ignored reports do not move the start of the window.
    if (stallRestarted && now - stallRestartAt < std::chrono::seconds(10)) return;
    stallRestarted = true;
    stallRestartAt = now;
    base::Logf("the browser's picture stalled: offering a new route");
    restartICE();
  } else if (type == "secure-attention") {
    base::Json reply{{"type", "secure-attention-result"}};
    // Support is an optional interface of the desktop, found by the cast. A reply without an error
    // field means the request was made.
    if (auto* sas = dynamic_cast<desktop::SecureAttentionSender*>(desktop)) {
      if (base::Error err = sas->SecureAttention()) reply["error"] = err.Text();
    } else {
      reply["error"] = "This computer does not support a remote secure attention request.";
    }
    sendJSON(control, reply);
  } else if (type == "input-status-request") {
    sendJSON(control, base::Json{{"type", "input-status"}, {"accessibility", st.caps.Input}});
  } else if (type == "identity.challenge") {
    // Identity is settled once, so a later challenge fails the session's identity instead of
    // starting a second exchange.
    failIdentity("identity challenge arrived after acceptance");
  } else if (type == "clipboard-request") {
    if (st.caps.Restricted || st.caps.ClipboardUnavailable) {
      sendJSON(control, base::Json{{"type", "clipboard-response"},
                                   {"error", "Clipboard access is unavailable on this desktop."}});
      return;
    }
    clipboard->readClipboard(false, false, false);
  } else if (type == "clipboard-shortcut") {
    if (st.caps.Restricted || st.caps.ClipboardUnavailable) {
      sendJSON(control, base::Json{{"type", "clipboard-response"},
                                   {"error", "Clipboard access is unavailable on this desktop."}});
      return;
    }
    // Anything but "cut", including a missing operation, counts as a copy.
    bool cut = base::GetString(message, "operation").value_or("") == "cut";
    bool shift = base::GetBool(message, "shift").value_or(false);
    clipboard->readClipboard(true, cut, shift);
  } else if (isClipboardProtocolType(type)) {
    clipboard->handleClipboard(message);
  }
}

// Most flags missing from the message fall back to false, so a later message can switch them off
// again. The clipboard protocol and the cursor channel are only ever raised here.
void Session::handleCapabilities(const base::Json& message) {
  viewerReturns = base::GetBool(message, "hiddenRecovery").value_or(false);
  if (transfers) {
    transfers->SetBinaryEnabled(base::GetBool(message, "binaryFile").value_or(false));
    if (auto version = base::GetInteger(message, "fileProtocol")) {
      if (auto* v = dynamic_cast<transfer::ProtocolVersioned*>(transfers.get())) v->SetProtocolVersion(*version);
    }
  }
  // Any version from 2 up becomes 2, so a browser that offers 3 gets 2. A lower or missing version
  // leaves the current one.
  if (auto cp = base::GetInteger(message, "clipboardProtocol"); cp && *cp >= 2) st.clipboardProtocol = 2;
  if (base::GetBool(message, "cursorChannel").value_or(false)) cursorHandler->enableCursorChannel();
  st.cursorShapes = base::GetBool(message, "cursorShapes").value_or(false);
  st.lastCursorSerial = 0;
  sendCapabilities();
}

// Announces what the browser may use now. Restricted turns off files, clipboard and typing
// together: with Input and TypesText both true, typeText is still false while Restricted is set.
void Session::sendCapabilities() {
  const desktop::Capabilities& c = st.caps;
  bool clip = !c.Restricted && !c.ClipboardUnavailable;
  sendJSON(control, base::Json{
                        {"type", "capabilities"},
                        {"binaryFile", !c.Restricted},
                        {"fileProtocol", 2},
                        {"maximumFileBytes", kMaximumFileBytes},
                        {"clipboardProtocol", 2},
                        {"clipboardImage", clip},
                        {"clipboard", clip},
                        {"typeText", c.Input && c.TypesText && !c.Restricted},
                        {"files", !c.Restricted},
                        {"secureAttention", dynamic_cast<desktop::SecureAttentionSender*>(desktop) != nullptr},
                        {"cursorChannel", true},
                        {"adaptiveQuality", true},
                        {"viewport", true},
                        {"matchedDisplay", c.Resizable},
                        {"cursorShapes", true},
                        {"displayTransitions", true},
                    });
}

void Session::refreshCapabilities() {
  if (!desktop) return;
  // Must be a copy, because st.caps is overwritten on the next line and the old values are
  // compared below.
  desktop::Capabilities prev = st.caps;
  st.caps = desktop->Capabilities();
  const desktop::Capabilities& now = st.caps;
  if (prev.Restricted == now.Restricted && prev.Resizable == now.Resizable &&
      prev.ClipboardUnavailable == now.ClipboardUnavailable && prev.TypesText == now.TypesText) {
    return;
  }
  if (prev.Restricted != now.Restricted && transfers) transfers->SetRestricted(now.Restricted);
  // Also runs when another capability changes while the clipboard is still unavailable, so
  // clipboardUnavailable has to bear repeated calls.
  if (now.Restricted || now.ClipboardUnavailable) clipboard->clipboardUnavailable();
  sendCapabilities();
  // A display that could not be resized before now can be. The old refusal is cleared first and
  // matching is tried again, after the browser has been told of the new capability.
  if (!prev.Resizable && now.Resizable && st.matchedUnavailable == "unsupported") {
    st.matchedUnavailable.clear();
    display->reconcileDisplay();
  }
}

}  // namespace session
