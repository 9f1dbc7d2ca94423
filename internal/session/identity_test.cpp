// The identity proof: known-answer encodings checked with OpenSSL, the
// browser's inputs as tables, and the challenge, approval and acceptance flow.
#include "internal/session/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/testing.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using ::testing::ElementsAre;

// The two fingerprints differ, so a transcript that swapped local and remote would not match
// knownTranscript.
constexpr char kLocalFP[] =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
constexpr char kRemoteFP[] =
    "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
// The public point of TestIdentityKey(), taken with `openssl ec -pubout`.
constexpr char kPublicKey[] = "BMb8YY8iGoVHUoiCwBMDTgJSP4ROSErj7L1G6_EnLkeYnohJUFqe9olNrOpvLdTTP81zraW5mrHTRSS4xm6Gcdk";

// Spelled out by hand and not built with identityTranscript, so that it can check that function's
// order and separators. The remote fingerprint comes before the local one.
std::string knownTranscript() {
  return std::string("TaviloIdentity/1\ndevice-1\nsession-1\n") + std::string(43, 'A') + "\n" + kRemoteFP + "\n" +
         kLocalFP + "\n" + kPublicKey;
}

// Verifies an r||s base64url signature of message with the key.
bool verify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  // Undoes the last step of identitySignature: the 64 bytes are split into r and s and packed into
  // DER again, the form that EVP verification takes.
  auto rs = decodeBase64URL(signature);
  if (!rs.ok() || rs->size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto* bytes = reinterpret_cast<const unsigned char*>(rs->data());
  // The signature takes ownership of both numbers, so freeing sig frees them as well.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, derLen, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The key, transcript and code are compared with fixed values. Signatures are verified instead,
// because ECDSA may use a fresh random number and give a different one each time.
TEST(IdentityEncoding, KnownAnswer) {
  auto key = TestIdentityKey();
  ASSERT_TRUE(key);
  auto pk = identityPublicKey(key.get());
  ASSERT_TRUE(pk.ok()) << pk.error().Text();
  EXPECT_EQ(*pk, kPublicKey);
  std::string t = identityTranscript("device-1", "session-1", std::string(43, 'A'), kRemoteFP, kLocalFP, *pk);
  EXPECT_EQ(t, knownTranscript());
  EXPECT_EQ(comparisonCode(t), "CE3F-AAD2-8721-60D6-2FD7-E272-57BC-3A74");
  for (bool approved : {false, true}) {
    auto sig = identitySignature(key.get(), t, approved);
    ASSERT_TRUE(sig.ok());
    // 64 bytes are 512 bits, which take 86 characters of 6 bits.
    EXPECT_EQ(sig->size(), 86u);
    EXPECT_TRUE(verify(key.get(), t + (approved ? "\napproved" : "\nproof"), *sig));
    // Crosses the endings: a plain proof must not pass for an approval, nor an approval for a
    // plain proof.
    EXPECT_FALSE(verify(key.get(), t + (approved ? "\nproof" : "\napproved"), *sig));
  }
}

TEST(IdentityEncoding, ValidNonce) {
  // Three bytes of 0xfb encode to "-_v7", so this nonce covers the two characters in which
  // base64url differs from standard base64.
  std::string good = base64URL(std::string(32, '\xfb'));  // uses '-' and '_'
  struct Row {
    std::string nonce;
    bool ok;
  };
  // The rows with 43 characters have the right length and fail on content alone. In the stray-bits
  // row the last character, 'B', has the value 1: its top four bits finish byte 32 and the two
  // left over are 01, not zero. The empty text decodes without error and fails on the byte count.
  std::vector<Row> rows = {
      {good, true},
      {std::string(43, 'A'), true},
      {good + "=", false},                                   // padded
      {std::string(42, 'A') + "+", false},                   // standard alphabet
      {std::string(42, 'A') + "/", false},
      {base64URL(std::string(31, 'x')), false},              // 31 bytes
      {base64URL(std::string(33, 'x')), false},              // 33 bytes
      {std::string(42, 'A') + "B", false},                   // stray bits
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nonce);
    EXPECT_EQ(validNonce(row.nonce), row.ok);
  }
}

TEST(IdentityEncoding, SdpFingerprint) {
  // The place of the line decides its level: what stands before the m= line belongs to the
  // session, what follows it to the media section.
  auto sdp = [](const std::string& session, const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + session +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + media;
  };
  std::string lowerFP = kLocalFP;
  for (char& c : lowerFP) c = static_cast<char>(std::tolower(c));
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // fingerprint, or the error text
  };
  // The "bad group" row keeps the full 95 characters: 92 from the good value plus "A:B". That puts
  // an 'A' at position 92, where a colon belongs, so it tests the shape and not the length. The
  // "31 groups" row is well formed but has 92 characters and fails on length.
  std::vector<Row> rows = {
      {"session level", sdp(std::string("a=fingerprint:sha-256 ") + kLocalFP + "\r\n", ""), kLocalFP},
      {"media level, lower case", sdp("", "a=fingerprint:SHA-256 " + lowerFP + "\r\n"), kLocalFP},
      {"case-only difference is the same",
       sdp(std::string("a=fingerprint:sha-256 ") + kLocalFP + "\r\n", "a=fingerprint:sha-256 " + lowerFP + "\r\n"),
       kLocalFP},
      {"sha-1 only", sdp("a=fingerprint:sha-1 AA:BB\r\n", ""),
       "The connection did not supply an identity fingerprint."},
      {"conflict",
       sdp(std::string("a=fingerprint:sha-256 ") + kLocalFP + "\r\n",
           std::string("a=fingerprint:sha-256 ") + kRemoteFP + "\r\n"),
       "The connection supplied conflicting identity fingerprints."},
      {"bad group", sdp("a=fingerprint:sha-256 " + std::string(kLocalFP).substr(0, 92) + "A:B\r\n", ""),
       "The connection supplied an invalid identity fingerprint."},
      {"31 groups", sdp("a=fingerprint:sha-256 " + std::string(kLocalFP).substr(3) + "\r\n", ""),
       "The connection supplied an invalid identity fingerprint."},
      {"unreadable", "garbage", "The connection supplied an unreadable identity description."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = sdpFingerprint(row.text);
    // One column serves both outcomes: the fingerprint on success, the error text otherwise.
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), row.want);
  }
}

base::Json accept() { return base::Json{{"type", "identity.accept"}}; }

std::vector<base::Json> proofs(SessionRig& r) { return r.ch("qz.control.v1")->SentOfType("identity.proof"); }

// Walks through a session without pairing: one proof, no reaction to input before acceptance, then
// a single start of capture.
TEST(IdentityFlow, ProofIsTheKnownAnswerAndAcceptanceStartsCaptureOnce) {
  SessionRig r;
  r.Start();
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(false));
  auto p = proofs(r);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["publicKey"], kPublicKey);
  EXPECT_EQ(p[0]["approved"], false);
  // Verified against the hand-written transcript, which shows that the session put its own
  // fingerprints, nonce and IDs in the right places.
  EXPECT_TRUE(verify(TestIdentityKey().get(), knownTranscript() + "\nproof", p[0]["signature"]));
  // Nothing else is acted on before acceptance.
  r.Control(base::Json{{"type", "key"}, {"code", "KeyA"}, {"down", true}});
  r.ch("qz.pointer.v1")->Receive(R"({"type":"pointer","seq":1,"kind":"down","x":0.5,"y":0.5})");
  r.loop.Drain();
  EXPECT_EQ(r.desk.Count("Key"), 0);
  EXPECT_EQ(r.desk.Count("Button"), 0);
  // Sent twice on purpose: the counts of 1 below show that the second acceptance started nothing
  // again.
  r.Control(accept());
  r.Control(accept());
  EXPECT_EQ(r.fakes.log->Count("pipeline.start"), 1);
  EXPECT_EQ(r.fakes.log->Count("audio.start"), 1);
  EXPECT_TRUE(r.fakes.log->Has("display.reconcile"));
  EXPECT_FALSE(r.fakes.pipeline->settings().paused);
  // The position in the event list proves the order: the owner hears of the state before the
  // signal goes out.
  EXPECT_LT(r.Index("state true"), r.Index("signal session.started"));
  EXPECT_EQ(r.ch("qz.control.v1")->SentOfType("input-status")[0]["accessibility"], true);
  EXPECT_EQ(r.loop.PendingTimers(), 1u + 1u);  // the 10-hour limit and the start-up check
}

// Each row spoils one thing in a challenge or in options that would otherwise pass, so the failure
// can be put down to that change.
TEST(IdentityFlow, ChallengeFailureTable) {
  struct Row {
    const char* name;
    std::function<void(SessionRig&, base::Json&, Options&)> change;
    std::string detail;
  };
  std::vector<Row> rows = {
      {"pairing missing", [](SessionRig&, base::Json& c, Options&) { c.erase("pairing"); }, "did not match"},
      {"pairing as text", [](SessionRig&, base::Json& c, Options&) { c["pairing"] = "true"; }, "did not match"},
      {"padded nonce", [](SessionRig&, base::Json& c, Options&) { c["nonce"] = std::string(43, 'A') + "="; },
       "did not match"},
      {"other device", [](SessionRig&, base::Json& c, Options&) { c["deviceID"] = "device-2"; }, "did not match"},
      {"other session", [](SessionRig&, base::Json& c, Options&) { c["sessionID"] = "session-2"; }, "did not match"},
      {"no key", [](SessionRig&, base::Json&, Options& o) { o.IdentityKey = nullptr; }, "duplicate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    Options o = r.BaseOptions();
    base::Json c = r.Challenge(false);
    // The change comes before Start because the options are moved into the session there and can't
    // be altered through o afterwards.
    row.change(r, c, o);
    r.Start(std::move(o));
    r.Answer();
    r.OpenAll();
    r.Control(c);
    EXPECT_EQ(r.Count("end session.failed identity-failed"), 1);
    EXPECT_EQ(r.endMessage, "The browser could not verify this computer. Connect again to retry.");
    // A refused challenge must get no signature at all, not merely end the session.
    EXPECT_TRUE(proofs(r).empty());
  }
}

// The browser waits for the proof: one that cannot go out ends the session
// at once instead of at the identity deadline.
TEST(IdentityFlow, ProofThatCannotBeSentEndsTheSession) {
  struct Row {
    const char* name;
    std::function<void(FakeChannel&)> change;
  };
  const Row rows[] = {
      {"control channel not open", [](FakeChannel& c) { c.open = false; }},
      {"send refused", [](FakeChannel& c) { c.sendError = base::Error::New("full"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    r.Start();
    r.Answer();
    r.OpenAll();
    // Applied after OpenAll, so the channel opens normally and fails only when the proof is due.
    row.change(*r.ch("qz.control.v1"));
    // A pairing challenge, because only pairing produces a code, and the test also checks that
    // none is shown.
    r.Control(r.Challenge(true));
    EXPECT_EQ(r.Count("end session.failed identity-failed"), 1);
    EXPECT_EQ(r.endMessage, "The browser could not verify this computer. Connect again to retry.");
    EXPECT_EQ(r.code, "");  // no pairing code for a browser that got no proof
  }
}

// Two ways to break the order. The first session gets no answer, so it has no remote description
// to take a fingerprint from. The second takes one challenge and must end on the next, although
// that one is the same as the first.
TEST(IdentityFlow, ChallengeBeforeAnswerAndSecondChallengeEnd) {
  SessionRig r;
  r.Start();
  r.OpenAll();
  r.Control(r.Challenge(false));
  EXPECT_EQ(r.Count("end session.failed identity-failed"), 1);

  SessionRig q;
  q.Start();
  q.Answer();
  q.OpenAll();
  q.Control(q.Challenge(false));
  q.Control(q.Challenge(false));
  EXPECT_EQ(q.Count("end session.failed identity-failed"), 1);
}

// Follows a pairing from the shown code through a wrong entry, the approval and a repeat of it to
// the browser's acceptance.
TEST(IdentityFlow, PairingNeedsLocalApproval) {
  SessionRig r;
  base::WallTime startWall = r.loop.clock.WallNow();
  r.Start();
  r.Answer();
  r.OpenAll();
  // The minute before the challenge separates the two possible starting points: an expiry counted
  // from the challenge would come out as start plus 6 minutes and fail the check below.
  r.loop.Advance(std::chrono::minutes(1));
  r.Control(r.Challenge(true));
  EXPECT_EQ(r.code, "CE3F-AAD2-8721-60D6-2FD7-E272-57BC-3A74");
  // The reported expiry is the real deadline: Start plus 5 minutes.
  EXPECT_EQ(r.codeExpiry, startWall + std::chrono::minutes(5));

  // The approval that follows succeeds, which shows that a wrong code does not use up the request.
  EXPECT_EQ(r.s->ApproveIdentity("0000-0000-0000-0000-0000-0000-0000-0000").Text(),
            "That verification code does not match the waiting browser.");
  EXPECT_TRUE(r.s->ApproveIdentity(r.code).ok());
  auto p = proofs(r);
  // The first proof answered the challenge and the second carries the approval; both sign the same
  // transcript with different endings.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["approved"], true);
  EXPECT_TRUE(verify(TestIdentityKey().get(), knownTranscript() + "\napproved", p[1]["signature"]));
  EXPECT_EQ(r.code, "");
  // Even the right code is refused now, since the approval cleared it.
  EXPECT_EQ(r.s->ApproveIdentity("CE3F-AAD2-8721-60D6-2FD7-E272-57BC-3A74").Text(),
            "There is no pairing request waiting for approval.");
  r.Control(accept());
  EXPECT_TRUE(r.s->Authenticated());
}

// The log while it lives, read back as text.
class LogToFile {
 public:
  // path_ is built from dir_, so dir_ has to be declared first.
  LogToFile() : path_(dir_.Path("log")) { EXPECT_TRUE(base::OpenLogFile(path_, 1 << 20, false).ok()); }
  // The log lets go of the file before the members are destroyed, so the directory is not removed
  // while the log still writes into it.
  ~LogToFile() { base::SetLogFile(nullptr, true); }
  // Flushes first, so lines still held in memory are counted too. Each search starts one character
  // after the last hit.
  size_t Count(std::string_view what) {
    base::FlushLog();
    std::stringstream text;
    text << std::ifstream(path_).rdbuf();
    size_t n = 0;
    for (size_t at = text.str().find(what); at != std::string::npos; at = text.str().find(what, at + 1)) ++n;
    return n;
  }

 private:
  base::TempDir dir_;
  std::string path_;
};

// A viewer whose first message Chromium dropped leaves the session waiting
// in silence for its whole identity window: 10 s after the control channel
// opens with no challenge, one line says so.
TEST(IdentityFlow, ControlChannelOpenWithoutChallengeIsLoggedOnce) {
  constexpr char kLine[] = "session session-1: the control channel has been open for 10 s and the browser has "
                           "sent no identity challenge";
  using std::chrono::seconds;
  struct Row {
    const char* name;
    // Must be 0 or at least 9, because the loop has already advanced 9 s when it subtracts them.
    int challengeAfterSeconds;  // 0: never
    size_t lines;
  } rows[] = {
      {"no challenge", 0, 1},
      {"challenge at 9 s", 9, 0},
      {"challenge after the line", 11, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogToFile log;
    SessionRig r;
    r.Start();
    r.Answer();
    // A minute passes before the channel opens: the wait counts from the open.
    r.loop.Advance(std::chrono::minutes(1));
    r.OpenAll();
    r.loop.Advance(seconds(9));
    // Still silent at 9 s after the open, though 69 s after the start: a wait counted from the
    // start would have logged by now.
    EXPECT_EQ(log.Count(kLine), 0u);
    if (row.challengeAfterSeconds) {
      // The 9 s row advances by nothing and challenges just in time. The 11 s row advances by 2 s,
      // passes the 10 s mark and so gets its line before the challenge comes.
      r.loop.Advance(seconds(row.challengeAfterSeconds - 9));
      r.Control(r.Challenge(false));
    }
    r.loop.Advance(seconds(60));
    EXPECT_EQ(log.Count(kLine), row.lines);
    if (!row.challengeAfterSeconds) {
      // The session still ends at its window, 5 minutes after its start.
      EXPECT_EQ(r.Count("end session.failed identity-expired"), 0);
      // 60 + 9 + 60 = 129 s have passed since the start, so the remaining 171 s land exactly on
      // the 5-minute deadline.
      r.loop.Advance(seconds(5 * 60 - 60 - 9 - 60));
      EXPECT_EQ(r.Count("end session.failed identity-expired"), 1);
      EXPECT_EQ(log.Count(kLine), 1u);
    } else {
      // The later challenge leaves the clock at 60 + 11 + 60 = 131 s, well inside the 5 minutes,
      // so the session must still be running.
      EXPECT_EQ(r.Count("end session.failed"), 0);
    }
  }
}

// A session that ended before the 10 s logs nothing about the wait.
TEST(IdentityFlow, EndedSessionLogsNoChallengeWait) {
  LogToFile log;
  SessionRig r;
  r.Start();
  r.Answer();
  r.OpenAll();
  r.s->Stop();
  r.loop.Advance(std::chrono::seconds(30));
  EXPECT_EQ(log.Count("no identity challenge"), 0u);
  // Stop must cancel the session's timers, the challenge wait among them, and not just keep the
  // line out of the log.
  EXPECT_EQ(r.loop.PendingTimers(), 0u);
}

// The browser can't stand in for the local user: accepting a pairing before ApproveIdentity has
// succeeded ends the session.
TEST(IdentityFlow, PairingAcceptedBeforeApprovalEnds) {
  SessionRig r;
  r.Start();
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(true));
  r.Control(accept());
  EXPECT_EQ(r.Count("end session.failed identity-failed"), 1);
  EXPECT_FALSE(r.s->Authenticated());
}

TEST(IdentityFlow, ApprovalAfterTheDeadlineIsRefused) {
  SessionRig r;
  r.Start();
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(true));
  r.loop.Advance(std::chrono::minutes(5));
  EXPECT_EQ(r.Count("end session.failed identity-expired"), 1);
  // Whether a request is waiting is checked before the code is compared, so the answer is the same
  // whatever r.code holds by now.
  EXPECT_EQ(r.s->ApproveIdentity(r.code).Text(), "There is no pairing request waiting for approval.");
}

// A failed send must undo the approval completely: the caller gets an error, the code is withdrawn
// and a later acceptance is refused.
TEST(IdentityFlow, ApprovalThatCannotBeSentIsReported) {
  SessionRig r;
  r.Start();
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(true));
  std::string code = r.code;
  // Closed after the first proof went out, so the approved proof is the one that fails.
  r.ch("qz.control.v1")->open = false;
  EXPECT_EQ(r.s->ApproveIdentity(code).Text(),
            "The approval couldn't be sent to the browser. Connect again to retry.");
  EXPECT_EQ(r.code, "");
  // The browser never saw an approved proof, so its acceptance is refused.
  r.ch("qz.control.v1")->open = true;
  r.Control(accept());
  EXPECT_FALSE(r.s->Authenticated());
}

// The hard case for lifetimes: the owner drops its pointer while ApproveIdentity is still running
// on the session.
TEST(IdentityFlow, ApprovalWhoseSigningFailsEndsTheSessionItStillHolds) {
  SessionRig r;
  Options o = r.BaseOptions();
  // A second owner of the same key object, so that changing it below also changes the key the
  // session signs with.
  std::shared_ptr<EVP_PKEY> key = o.IdentityKey;
  r.Start(std::move(o));
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(true));
  ASSERT_EQ(proofs(r).size(), 1u);
  // The owner lets go of the session when it ends, as the model does.
  r.s->OnEnd = [&r](const std::string& type, const std::string&, const std::string& reason) {
    r.events.push_back("end " + type + " " + reason);
    // Drops the rig's own reference in the middle of the call. From here the reference
    // ApproveIdentity took at its start keeps the session alive until it returns.
    r.s.reset();
  };
  struct Marker {
    std::vector<std::string>* events;
    ~Marker() { events->push_back("destroyed"); }
  };
  // The callback holds the marker, so the marker goes when the session does and records that
  // moment. The temporary it is copied from records its own "destroyed" right here, which is why
  // only the events after the end are compared below.
  r.s->OnTerminalSignal = [m = std::make_shared<Marker>(Marker{&r.events})](base::Json) {};
  // Emptied of its key material, the key can no longer sign.
  ASSERT_EQ(EVP_PKEY_set_type(key.get(), EVP_PKEY_EC), 1);
  base::Error err = r.s->ApproveIdentity(r.code);
  EXPECT_EQ(err.Text(), "The approval couldn't be sent to the browser. Connect again to retry.");
  // The session was stopped in full before it went away.
  auto ended = std::find(r.events.begin(), r.events.end(), "end session.failed identity-failed");
  ASSERT_NE(ended, r.events.end());
  // "destroyed" has to come last: the session must still exist while it reports its state and
  // withdraws the code.
  EXPECT_THAT(std::vector<std::string>(ended + 1, r.events.end()),
              ElementsAre("state false", "identity ", "destroyed"));
}

TEST(IdentityFlow, TerminalOnlyAcceptanceSendsConsoleState) {
  SessionRig r;
  Options o = r.BaseOptions();
  o.TerminalOnly = true;
  auto log = std::make_shared<terminal::FakeTerminalTransport::Log>();
  // The transport shares its log with the test, so the calls can be counted whichever of the two
  // goes first.
  o.NewTerminalTransport = [log](auto, auto, auto, std::string) {
    return std::make_unique<terminal::FakeTerminalTransport>(log);
  };
  r.Start(std::move(o));
  r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({})}});
  r.OpenAll();
  r.Control(r.Challenge(false));
  r.Control(accept());
  EXPECT_TRUE(r.s->Authenticated());
  // Acceptance asks the terminal connection for its state once, in place of starting capture.
  EXPECT_EQ(log->states, 1);
  EXPECT_LT(r.Index("state true"), r.Index("signal session.started"));
  // A terminal-only session must leave the media pipeline untouched from start to acceptance.
  EXPECT_TRUE(r.fakes.log->With("pipeline").empty());
}

}  // namespace
}  // namespace session
