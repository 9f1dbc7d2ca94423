/*
 * Proves this computer's identity to the browser over the session's control channel and opens the
 * session once the browser accepts. The free functions check and encode values; the session
 * methods chain them. A challenge yields a transcript that ties together device, session, nonce,
 * both SDP fingerprints and the public key, and a signature over it goes out as the proof. For
 * pairing, a code derived from the same transcript must be approved locally, which sends a second
 * proof. The stored transcript and flags keep the order: challenge, approval if pairing, then
 * acceptance.
 */
#include "internal/session/identity.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/rtc/sdp.h"
#include "internal/session/session.h"
#include "internal/session/session_internal.h"

namespace session {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for a character outside the alphabet, which is how decodeBase64URL comes to refuse '=',
// '+' and '/'. For example 'b' gives 1 + 26 = 27.
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const base::Error kUnreadable = base::Error::New("The connection supplied an unreadable identity description.");

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

}  // namespace

std::string base64URL(std::string_view bytes) { return base::Base64URL(bytes); }

// Each character adds 6 bits and a byte leaves as soon as 8 are waiting. "QUI" is 16, 20, 8: 18
// bits, which give "AB" and two zero bits left over. "QUJ" would leave 01 and is refused. A length
// of 4n + 1 leaves 6 bits that can't complete a byte. Empty text decodes to no bytes.
base::Result<std::string> decodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return base::Error::New("base64url: bad length");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = alphabetIndex(c);
    if (v < 0) return base::Errorf("base64url: bad character %q", std::string(1, c));
    // Old bits are not masked off: they shift out of the top of the unsigned value, and at most
    // the low 12 bits are still in use.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Error::New("base64url: stray bits");
  return out;
}

// Encoding the bytes again must give the same text, so one nonce has one spelling and the
// transcript, which holds the text and not the bytes, can't differ for equal nonces.
bool validNonce(std::string_view text) {
  auto bytes = decodeBase64URL(text);
  return bytes.ok() && bytes->size() == 32 && base64URL(*bytes) == text;
}

// Looks at the session level first and then at each media section. SHA-256 fingerprints may repeat
// but must agree, since the transcript has room for one; other algorithms are passed over. A
// malformed SHA-256 value fails the whole description even when another one is good.
base::Result<std::string> sdpFingerprint(std::string_view sdp) {
  auto parsed = rtc::ParseSdp(sdp);
  if (!parsed.ok()) return kUnreadable;
  std::string found;
  auto look = [&](const std::vector<rtc::SdpAttribute>& attrs) -> base::Error {
    for (const auto& a : attrs) {
      if (a.key != "fingerprint") continue;
      std::vector<std::string> fields;
      size_t i = 0;
      const std::string& v = a.value;
      while (i < v.size()) {
        while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) i++;
        size_t j = i;
        while (j < v.size() && !std::isspace(static_cast<unsigned char>(v[j]))) j++;
        if (j > i) fields.push_back(v.substr(i, j - i));
        i = j;
      }
      if (fields.size() != 2 || lower(fields[0]) != "sha-256") continue;
      const std::string& fp = fields[1];
      // 32 groups of two hex digits: exactly 95 characters.
      bool ok = fp.size() == 95;
      // Positions 2, 5 and so on up to 92 must be colons and the others hex digits: 32 * 2 digits
      // + 31 colons = 95. The loop stops at the first mismatch.
      for (size_t k = 0; ok && k < fp.size(); k++) ok = (k % 3 == 2) ? fp[k] == ':' : isHex(fp[k]);
      if (!ok) return base::Error::New("The connection supplied an invalid identity fingerprint.");
      std::string up = upper(fp);
      // Compared after upper-casing, so two spellings that differ in case alone are no conflict.
      if (!found.empty() && found != up) {
        return base::Error::New("The connection supplied conflicting identity fingerprints.");
      }
      found = up;
    }
    return {};
  };
  RETURN_IF_ERROR(look(parsed->attributes));
  for (const auto& m : parsed->media) RETURN_IF_ERROR(look(m.attributes));
  if (found.empty()) return base::Error::New("The connection did not supply an identity fingerprint.");
  return found;
}

// Both sides must build this text byte for byte, so a change of order, case or separator breaks
// the signatures and the pairing code alike. Fields go in unescaped and must not contain a line
// feed; the nonce, the fingerprints and the key can't, given the functions that check or make
// them.
std::string identityTranscript(std::string_view deviceID, std::string_view sessionID, std::string_view nonce,
                               std::string_view remoteFingerprint, std::string_view localFingerprint,
                               std::string_view publicKey) {
  std::string t = "TaviloIdentity/1";
  for (std::string_view line : {deviceID, sessionID, nonce, remoteFingerprint, localFingerprint, publicKey}) {
    t += '\n';
    t += line;
  }
  return t;
}

base::Result<std::string> identityPublicKey(EVP_PKEY* key) {
  if (!key) return base::Error::New("no identity key");
  char group[64] = {0};
  size_t groupLen = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLen) != 1 || std::string(group) != "prime256v1") {
    return base::Error::New("identity key is not a P-256 key");
  }
  unsigned char point[65];
  size_t len = 0;
  // An uncompressed point is a lead byte of 4, then 32 bytes each of x and y: 65 bytes. A
  // compressed point would be 33 bytes and is refused here.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1 ||
      len != 65 || point[0] != 4) {
    return base::Error::New("identity key has no uncompressed public point");
  }
  return base64URL(std::string_view(reinterpret_cast<const char*>(point), len));
}

// The ending signed after the transcript separates the two proofs: one made for "proof" does not
// verify as "approved". OpenSSL returns the signature in DER, whose length varies, so it is
// unpacked into the fixed 64-byte r||s form that Web Crypto uses.
base::Result<std::string> identitySignature(EVP_PKEY* key, std::string_view transcript, bool approved) {
  if (!key) return base::Error::New("no identity key");
  std::string message = std::string(transcript) + (approved ? "\napproved" : "\nproof");
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return base::Error::New("signature context unavailable");
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return base::Error::New("signature setup failed");
  }
  size_t derLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // With no buffer, this call yields only the largest size the signature may need. The second call
  // sets derLen to the real length, so the parsing below must use derLen and not der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &derLen, in, message.size()) != 1) {
    return base::Error::New("signature size unavailable");
  }
  std::vector<unsigned char> der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen, in, message.size()) != 1) {
    return base::Error::New("signing failed");
  }
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)), &ECDSA_SIG_free);
  if (!sig) return base::Error::New("signature is not ECDSA");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig: they must not be freed here, and sig has to live until they are
  // copied out.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  unsigned char rs[64];
  // Pads on the left with zeros, so an r of 31 bytes still fills its 32 and s still starts at
  // offset 32. A number too large for 32 bytes gives an error instead of being cut.
  if (BN_bn2binpad(r, rs, 32) != 32 || BN_bn2binpad(s, rs + 32, 32) != 32) {
    return base::Error::New("signature does not fit P-256");
  }
  return base64URL(std::string_view(reinterpret_cast<const char*>(rs), sizeof rs));
}

// A hyphen goes before each even byte but the first: bytes CE 3F AA begin "CE3F-AA". Sixteen bytes
// make 32 digits and 7 hyphens.
std::string comparisonCode(std::string_view transcript) {
  std::string digest = sha256(transcript);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i > 0 && i % 2 == 0) out += '-';
    auto b = static_cast<unsigned char>(digest[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// --- the session's side

void Session::failIdentity(const std::string& detail) {
  // The browser's user gets the same message whatever the cause; the detail is what tells the
  // causes apart.
  finish("session.failed", kIdentityFailedMessage, "identity-failed", detail);
}

// Runs its checks before storing anything, so a refused challenge leaves no transcript behind for
// an approval or acceptance to use.
void Session::handleIdentityChallenge(const base::Json& message) {
  if (st.stopped) return;
  // Stopped before the checks: even a challenge that is refused below means the browser did send
  // one.
  cancelTimer(cancelChallengeWait);
  // One challenge per session. A second would replace the transcript that a shown code or a sent
  // proof rests on.
  if (identityChallenged || st.authenticated || !opts.IdentityKey) {
    failIdentity("duplicate or unavailable identity challenge");
    return;
  }
  std::string nonce = base::GetString(message, "nonce").value_or("");
  std::string deviceID = base::GetString(message, "deviceID").value_or("");
  std::string sessionID = base::GetString(message, "sessionID").value_or("");
  std::optional<bool> pairing = base::GetBool(message, "pairing");
  // A missing pairing field, or one that is not a boolean, is refused and not read as false: a
  // wrong guess would skip the local approval.
  if (!pairing || !validNonce(nonce) || deviceID != opts.DeviceID || sessionID != opts.SessionID) {
    failIdentity("identity challenge did not match this session");
    return;
  }
  std::optional<std::string> local = peer ? peer->LocalDescription() : std::nullopt;
  std::optional<std::string> remote = peer ? peer->RemoteDescription() : std::nullopt;
  // The remote description is there only once the browser's answer has been taken, and both
  // fingerprints are needed for the transcript.
  if (!local || !remote) {
    failIdentity("identity challenge arrived before SDP was ready");
    return;
  }
  auto localFP = sdpFingerprint(*local);
  if (!localFP.ok()) {
    failIdentity("local SDP fingerprint: " + localFP.error().Text());
    return;
  }
  auto remoteFP = sdpFingerprint(*remote);
  if (!remoteFP.ok()) {
    failIdentity("remote SDP fingerprint: " + remoteFP.error().Text());
    return;
  }
  auto publicKey = identityPublicKey(opts.IdentityKey.get());
  if (!publicKey.ok()) {
    finish("session.failed", kNegotiationFailedMessage, "identity-failed",
           "sign identity proof: " + publicKey.error().Text());
    return;
  }
  identityPublicKeyText = *publicKey;
  // The qualified name is needed because the member of the same name hides the function. It is
  // stored before the proof is sent, since sendIdentityProof signs what the members hold.
  identityTranscript = session::identityTranscript(deviceID, sessionID, nonce, *remoteFP, *localFP, *publicKey);
  identityChallenged = true;
  identityPairing = *pairing;
  logStage(identityPairing ? "identity challenge taken, pairing" : "identity challenge taken", clock.WallNow());
  if (!sendIdentityProof(false)) {
    // The browser waits for this proof: unsent, the session would sit silent
    // until its deadline.
    if (!st.stopped) {
      // A signing failure has already ended the session through finish, so what is left to report
      // here is a failed send.
      failIdentity(control && control->IsOpen() ? "identity proof not sent: the control channel refused it"
                                                : "identity proof not sent: the control channel is not open");
    }
    return;
  }
  // The code is shown only once the proof is out, so nobody is asked to approve a browser that got
  // none.
  if (identityPairing && !st.stopped) {
    identityCode = comparisonCode(identityTranscript);
    if (OnIdentity) OnIdentity(identityCode, identityExpiresWall);
  }
}

// Returns false for two different outcomes: a signing failure, which ends the session here, and a
// failed send, which leaves the caller to decide what follows.
bool Session::sendIdentityProof(bool approved) {
  auto sig = identitySignature(opts.IdentityKey.get(), identityTranscript, approved);
  if (!sig.ok()) {
    finish("session.failed", kNegotiationFailedMessage, "identity-failed", "sign identity proof: " + sig.error().Text());
    return false;
  }
  bool sent = sendJSON(control, base::Json{{"type", "identity.proof"},
                                           {"publicKey", identityPublicKeyText},
                                           {"signature", *sig},
                                           {"approved", approved}});
  if (sent) logStage(approved ? "approved identity proof sent" : "identity proof sent", clock.WallNow());
  return sent;
}

base::Error Session::ApproveIdentity(const std::string& code) {
  // Signing may fail and end the session, and its owner may let go of it
  // then: it must outlive this call.
  std::shared_ptr<Session> self = weak_from_this().lock();
  bool waiting = !st.stopped && !identityCode.empty() && !identityTranscript.empty() && identityPairing &&
                 !identityApproved && clock.Now() <= identityDeadline;
  if (!waiting) return base::Error::New("There is no pairing request waiting for approval.");
  // A wrong code changes nothing, so the request stays open for another try until the deadline.
  if (code != identityCode) return base::Error::New("That verification code does not match the waiting browser.");
  // Cleared before the send, so a code works once even if the send fails. The approval flag is
  // taken back in that case, and acceptIdentity then refuses the pairing.
  identityCode.clear();
  identityApproved = true;
  bool sent = sendIdentityProof(true);
  if (!sent) identityApproved = false;
  if (OnIdentity) OnIdentity("", base::WallTime{});
  if (!sent) return base::Error::New("The approval couldn't be sent to the browser. Connect again to retry.");
  return {};
}

// An acceptance that comes before a challenge, or again after the first, returns without effect;
// that keeps capture from being started twice.
void Session::acceptIdentity() {
  if (st.stopped || !identityChallenged || identityTranscript.empty() || st.authenticated) return;
  // The clock is asked here as well as the timer, so a late acceptance fails even if it is handled
  // before the timer has run.
  if (clock.Now() > identityDeadline) {
    finish("session.failed", "The verification request expired. Connect again to retry.", "identity-expired",
           "identity accept arrived after expiry");
    return;
  }
  if (identityPairing && !identityApproved) {
    failIdentity("the browser accepted pairing before local approval");
    return;
  }
  st.authenticated = true;
  logStage("identity accepted", clock.WallNow());
  cancelTimer(cancelIdentity);
  identityCode.clear();
  if (OnIdentity) OnIdentity("", base::WallTime{});
  if (opts.TerminalOnly) {
    if (terminalConnection) {
      terminalConnection->State();
    } else {
      // With no terminal connection to report its state, the browser is told that the terminal is
      // not allowed and has no shells.
      sendJSON(terminal, base::Json{{"type", "terminal.state"}, {"allowed", false}, {"shells", base::Json::array()}});
    }
  } else {
    // Without a codec nothing is started and captureStarted stays false. The pause is set before
    // the start, so a pipeline whose viewer is hidden starts paused.
    if (st.codec && !st.captureStarted) {
      st.captureStarted = true;
      audio->start();
      bool paused = !st.viewerVisible;
      st.pipe->update([paused](MediaSettings& m) { m.paused = paused; });
      st.pipe->start();
      display->reconcileDisplay();
    }
    sendJSON(control, base::Json{{"type", "input-status"}, {"accessibility", st.caps.Input}});
    status->sendCaptureStatus();
    status->sendAudioStatus();
    status->startStatusUpdates();
  }
  // The owner learns of the new state before the browser is told that the session has started; the
  // tests hold to this order.
  if (OnState) OnState(true);
  OnSignal(base::Json{{"type", "session.started"}});
}

}  // namespace session
