/*
 * Runs real helpers over loopback on a fake owner host and checks both ends of their protocol: who
 * may start one, which files it publishes, which proofs it refuses and how many peers it serves.
 * Tests build an OwnerEnvironment, start a RunningHelper on it, then connect either with
 * DialOwnerData, which finds the helper through the published files, or with dialRaw and hand-made
 * records. The last two tests turn this round and write the files themselves to try the broker's
 * end. An Error converts to true on failure, so ASSERT_FALSE around a call demands success.
 */
#include "internal/agent/userdata_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/token_proof.h"
#include "internal/agent/userdata_auth.h"
#include "internal/agent/userdata_client.h"
#include "internal/agent/userdata_records.h"
#include "internal/agent/userdata_test_owner.h"
#include "internal/consolewindows/test_intruder.h"
#include "internal/platform/identities/fake_identities.h"
#include "internal/platform/security/security.h"

namespace agent {
namespace {

// A helper that runs for one scope, with the token and endpoint read back from its files. Declare
// it after its OwnerEnvironment: destruction runs in reverse, so the helper stops and removes its
// files while the environment still exists. A failed start is recorded but doesn't end the test,
// and stop is then empty.
struct RunningHelper {
  explicit RunningHelper(OwnerEnvironment& oe, HelperOptions o) {
    auto s = serveOwnerHelper(host, std::move(o));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    if (s.ok()) stop = *s;
    token = base::ReadFile(oe.tokenPath()).value_or("");
    endpoint = base::ReadFile(oe.endpointPath()).value_or("");
  }
  ~RunningHelper() {
    if (stop) stop();
  }
  // Initialized before the constructor's body runs, so serveOwnerHelper already gets a live host
  // there.
  std::shared_ptr<FakeOwnerHost> host = std::make_shared<FakeOwnerHost>();
  StopFunc stop;
  std::string token, endpoint;
};

// Connects without authenticating. The deadline bounds later reads, so a helper that neither
// answers nor hangs up gives ErrTimeout instead of blocking the test.
consolewindows::Conn dialRaw(const std::string& endpoint) {
  auto c = consolewindows::Dial(endpoint, std::chrono::seconds(5));
  EXPECT_TRUE(c.ok());
  c->SetDeadline(std::chrono::seconds(10));
  return std::move(*c);
}


// Sends only a record's length, four bytes with the highest first (258 goes out as 0, 0, 1, 2),
// and no body. The receiver has to refuse an oversized record on this number alone.
void writeRawLength(consolewindows::Conn& c, uint32_t n) {
  const uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  ASSERT_FALSE(c.Write(head));
}

std::string b64(std::span<const uint8_t> b) { return base::Base64({reinterpret_cast<const char*>(b.data()), b.size()}); }

// In the machine-wide data folder the broker runs as LocalService: the
// published files take the run folder's rules, which let it read them.
TEST(OwnerHelperTest, PublishedFilesTakeTheRunFolderRulesForTheBroker) {
  if (geteuid() != 0) GTEST_SKIP() << "trying LocalService needs root";
  OwnerEnvironment oe;
  ASSERT_FALSE(base::MakeDirs(oe.runtime()));
  // Another account needs search permission on each folder above the files too. The loop climbs by
  // cutting the last path part and stops at /tmp, which it leaves alone: /tmp/a/run, then /tmp/a,
  // then the end.
  for (std::string d = oe.runtime(); d.size() > 1 && d != "/tmp"; d = d.substr(0, d.rfind('/'))) ::chmod(d.c_str(), 0755);
  int dir = ::open(oe.runtime().c_str(), O_RDONLY | O_DIRECTORY);
  // The last entry is inherit-only (IO): it doesn't apply to the folder itself but to what is made
  // inside it. The rules therefore have to be set before the helper creates its files.
  auto rules = platform::security::ParseSddl("D:P(A;OICI;FA;;;SY)(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)");
  ASSERT_TRUE(rules.ok());
  ASSERT_FALSE(platform::security::Default().SetDacl(dir, *rules));
  ::close(dir);
  RunningHelper h(oe, testHelperOptions(oe));
  for (const std::string& p : {oe.tokenPath(), oe.endpointPath()}) {
    // Changing account can't be undone, so a child does it. The group goes first, since setgid
    // needs the root rights that setuid gives up. The child leaves with _exit, which runs no
    // destructors and so never stops the parent's helper. Its status is 0 for readable, 1 for
    // unreadable and 2 when the account couldn't be changed.
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(platform::security::LocalServiceUid()) != 0) _exit(2);
      _exit(::access(p.c_str(), R_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p;
  }
}

TEST(OwnerHelperTest, PublishesTokenAndEndpointOwnerOnlyAndRemovesThemOnStop) {
  OwnerEnvironment oe;
  auto h = std::make_unique<RunningHelper>(oe, testHelperOptions(oe));
  // 43 characters are what 32 bytes take in base64 without padding: 256 bits at 6 per character,
  // rounded up. The next check rules out padding and the two characters that differ in the
  // URL-safe alphabet.
  EXPECT_EQ(h->token.size(), 43u);
  EXPECT_EQ(h->token.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(validEndpoint(h->endpoint)) << h->endpoint;
  for (const std::string& p : {oe.tokenPath(), oe.endpointPath()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Copied because the reset destroys the struct. Each start has to make a new token, so one read
  // from an earlier run is worth nothing later.
  std::string firstToken = h->token;
  h.reset();
  EXPECT_FALSE(std::filesystem::exists(oe.tokenPath()));
  EXPECT_FALSE(std::filesystem::exists(oe.endpointPath()));
  RunningHelper again(oe, testHelperOptions(oe));
  EXPECT_NE(again.token, firstToken);
}

TEST(OwnerHelperTest, ReplacesItsOwnLeftoversAndRefusesAnythingElse) {
  OwnerEnvironment oe;
  ASSERT_FALSE(base::MakeDirs(oe.runtime()));
  // A crashed helper's files.
  ASSERT_FALSE(base::WriteFileAtomic(oe.tokenPath(), "stale-token"));
  ASSERT_FALSE(base::WriteFileAtomic(oe.endpointPath(), "127.0.0.1:1"));
  {
    // The scope ends this helper before the link is planted: symlink fails while a token file is
    // still at that path.
    RunningHelper h(oe, testHelperOptions(oe));
    ASSERT_TRUE(h.stop);
    EXPECT_NE(h.token, "stale-token");
    EXPECT_NE(h.endpoint, "127.0.0.1:1");
  }
  // A link planted at the token's path is neither followed nor replaced.
  std::string target = oe.dir.Path("elsewhere");
  ASSERT_FALSE(base::WriteFileAtomic(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), oe.tokenPath().c_str()), 0);
  auto s = serveOwnerHelper(std::make_shared<FakeOwnerHost>(), testHelperOptions(oe));
  if (s.ok()) (*s)();  // a helper that started anyway is stopped, so the test ends
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("left by someone else"), std::string::npos) << s.error().Text();
  EXPECT_EQ(*base::ReadFile(target), "keep");
  // A start that fails at the token must not leave an endpoint behind, or brokers would dial a
  // helper that isn't there.
  EXPECT_FALSE(std::filesystem::exists(oe.endpointPath()));
}

TEST(OwnerHelperTest, StartsOnlyForTheInstalledOwner) {
  struct Case {
    const char* name;
    // nullopt writes no file at all, which has its own error. The "line end" row shows that the
    // contents are compared untrimmed: one trailing newline makes the right SID a mismatch.
    std::optional<std::string> sidFile;
    std::string user;
    const char* error;  // nullptr: starts
  };
  const Case cases[] = {
      {"no file", std::nullopt, "S-1-5-21-1-2-3-1000", "Tavilo's owner identity is unavailable"},
      {"another user", "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1000",
       "this Windows session is not Tavilo's installed owner"},
      {"line end", "S-1-5-21-1-2-3-1000\n", "S-1-5-21-1-2-3-1000",
       "this Windows session is not Tavilo's installed owner"},
      {"no user", "", "", "this Windows session is not Tavilo's installed owner"},
      {"the owner", "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerEnvironment oe;
    ASSERT_FALSE(base::MakeDirs(oe.runtime()));
    if (c.sidFile) {
      ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath({oe.runtime(), "owner.sid"}), *c.sidFile));
    }
    platform::identities::FakeIdentities ids;
    ids.user = c.user;
    HelperOptions o = testHelperOptions(oe);
    // The options hold a bare pointer, so ids has to outlive the helper; the one that does start
    // is stopped within the same iteration.
    o.identities = &ids;
    auto s = StartOwnerDataHelper(o);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(oe.tokenPath()));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      (*s)();
    }
  }
}

// Each fake bridge fails to authenticate: the helper closes the connection
// without a reply and the token never crosses the wire.
TEST(OwnerHelperTest, RefusesBrokersThatDoNotProveTheToken) {
  OwnerEnvironment oe;
  HelperOptions o = testHelperOptions(oe);
  // Only this limit ends the "silence" case. It is far below dialRaw's ten seconds, so a hang-up
  // by the helper can't be confused with the test's own deadline.
  o.authTimeout = std::chrono::milliseconds(200);
  RunningHelper h(oe, o);
  std::string wrong = h.token;
  // Changes one character to a different one, so the length stays right and only the content is
  // wrong.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::function<void(consolewindows::Conn&)> act;
  };
  // The first half of the handshake: sends a fresh nonce, left in mine for the caller's proof, and
  // takes the helper's challenge. A failed ASSERT in here leaves only the lambda, not the test.
  auto hello = [](consolewindows::Conn& c, base::Nonce& mine) {
    ASSERT_FALSE(base::RandomBytes(mine));
    Record r;
    r.type = "auth";
    r.nonce = b64(mine);
    ASSERT_FALSE(writeUserData(c, r));
    Record challenge;
    ASSERT_FALSE(readUserDataBounded(c, challenge, kMaxAuthRecordBytes));
    ASSERT_EQ(challenge.type, "auth-challenge");
  };
  const Case cases[] = {
      {"silence", [](consolewindows::Conn&) {}},
      {"oversized first record", [](consolewindows::Conn& c) { writeRawLength(c, kMaxAuthRecordBytes + 1); }},
      {"the token sent in the clear",
       [&](consolewindows::Conn& c) {
         // Even the right token is refused when it comes as text: the helper wants a nonce first
         // and then a proof.
         Record r;
         r.type = "auth";
         r.text = h.token;
         ASSERT_FALSE(writeUserData(c, r));
       }},
      {"a request before authenticating",
       [](consolewindows::Conn& c) {
         // An authenticated peer does get an answer to status, as the next test shows, so the
         // silence here comes from the missing proof.
         Record r;
         r.type = "status";
         r.id = 1;
         ASSERT_FALSE(writeUserData(c, r));
       }},
      {"proof with a wrong token of the same length",
       [&](consolewindows::Conn& c) {
         base::Nonce mine{};
         hello(c, mine);
         // The bridge's proof needs the helper's nonce, which a fake bridge
         // could only answer with the right token; a wrong one is refused.
         Record r;
         r.type = "auth-proof";
         base::Nonce zero{};
         r.proof = b64(base::TokenProof(wrong, "tavilo owner bridge proof", mine, zero));
         ASSERT_FALSE(writeUserData(c, r));
       }},
      {"the helper's own proof sent back",
       [&](consolewindows::Conn& c) {
         // Reflection: a peer without the token hands the helper's own proof back. That would pass
         // if both directions computed their proofs alike. The opening is written out here because
         // hello drops the challenge, whose proof this case needs.
         base::Nonce mine{};
         ASSERT_FALSE(base::RandomBytes(mine));
         Record r;
         r.type = "auth";
         r.nonce = b64(mine);
         ASSERT_FALSE(writeUserData(c, r));
         Record challenge;
         ASSERT_FALSE(readUserDataBounded(c, challenge, kMaxAuthRecordBytes));
         Record back;
         back.type = "auth-proof";
         back.proof = challenge.proof;
         ASSERT_FALSE(writeUserData(c, back));
       }},
      {"short proof",
       [&](consolewindows::Conn& c) {
         // Well-formed base64, but of five bytes only, so decoding succeeds and the proof itself
         // has to be rejected.
         base::Nonce mine{};
         hello(c, mine);
         Record r;
         r.type = "auth-proof";
         r.proof = base::Base64("short");
         ASSERT_FALSE(writeUserData(c, r));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consolewindows::Conn conn = dialRaw(h.endpoint);
    c.act(conn);
    // Whatever came after the challenge: only the connection's end.
    std::vector<uint8_t> rest;
    // Reads single bytes until an error, so even a partial reply is caught and shown. The error
    // must not be ErrTimeout, which would mean that the helper had left the connection open.
    uint8_t b = 0;
    base::Error err;
    while (!(err = conn.ReadFull({&b, 1}))) rest.push_back(b);
    EXPECT_TRUE(rest.empty()) << std::string(rest.begin(), rest.end());
    EXPECT_FALSE(base::Is(err, consolewindows::ErrTimeout)) << err.Text();
  }
  // The helper still serves a broker that knows the token.
  auto client = DialOwnerData(oe.e);
  // Seven connections were refused before this one, more than the four waiting places of an
  // account, so refused peers must have given theirs back.
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_TRUE((*client)->Available());
}

// After authentication: unknown types get no reply, and a record past the
// bound ends the connection.
TEST(OwnerHelperTest, IgnoresUnknownRecordsAndDropsOversizedOnes) {
  OwnerEnvironment oe;
  RunningHelper h(oe, testHelperOptions(oe));
  consolewindows::Conn conn = dialRaw(h.endpoint);
  ASSERT_FALSE(authenticateToHelper(conn, h.token, std::chrono::seconds(5)));
  // The handshake had its own limit, so the deadline for the records that follow is set afresh.
  conn.SetDeadline(std::chrono::seconds(10));
  Record unknown;
  unknown.type = "format-disk";
  unknown.id = 1;
  ASSERT_FALSE(writeUserData(conn, unknown));
  Record status;
  status.type = "status";
  status.id = 2;
  ASSERT_FALSE(writeUserData(conn, status));
  Record reply;
  // Replies carry their request's id. The first one to arrive has id 2, which shows that nothing
  // was sent for the unknown record with id 1.
  ASSERT_FALSE(readUserDataBounded(conn, reply, kMaxRecordBytes));
  EXPECT_EQ(reply.id, 2u);
  EXPECT_EQ(reply.type, "result");
  EXPECT_TRUE(reply.available);

  writeRawLength(conn, kMaxRecordBytes + 1);
  uint8_t b = 0;
  base::Error err = conn.ReadFull({&b, 1});
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, consolewindows::ErrTimeout)) << err.Text();
}

TEST(OwnerHelperTest, AnotherAccountsConnectionsNeverKeepTheBrokerOut) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root";
  // More connections than every serving place.
  const int n = static_cast<int>(kMaxConnections) + 4;
  struct Case {
    const char* name;
    consolewindows::Intrusion how;
    // How many of the 20 the helper should close without waiting for authTimeout: 20 - 4 = 16
    // silent ones, as four may wait, and all 20 that send garbage.
    int closedAtOnce;
  };
  const Case cases[] = {
      // Beyond the account's few waiting places the rest are closed at once;
      // those wait for a proof that never comes.
      {"silent", consolewindows::Intrusion::Silent, n - static_cast<int>(kProofsPerAccount)},
      // 32 bytes that are no record within the first record's bound.
      {"garbage", consolewindows::Intrusion::NonceOnly, n},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OwnerEnvironment oe;
    HelperOptions o = testHelperOptions(oe);
    o.authTimeout = std::chrono::hours(1);  // the intruder's connections stay
    RunningHelper h(oe, o);
    consolewindows::Intruder in = consolewindows::Intrude(h.endpoint, k.how, n, k.closedAtOnce);
    EXPECT_EQ(in.closed, k.closedAtOnce);
    // With an hour's timeout the silent connections still hold their places here, so the broker
    // gets in only because places are counted per account. The intruder is released after this for
    // the same reason.
    auto broker = DialOwnerData(oe.e);
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    EXPECT_FALSE((*broker)->SetClipboard("served"));
    EXPECT_EQ(consolewindows::Release(in), 0) << "2: setuid, 3: dial";
  }
}

TEST(OwnerHelperTest, ServesABoundedNumberOfProvenConnections) {
  OwnerEnvironment oe;
  RunningHelper h(oe, testHelperOptions(oe));
  // Keeps the clients alive, as each holds one serving place until it is dropped.
  std::vector<std::shared_ptr<OwnerDataClient>> served;
  for (size_t i = 0; i < kMaxConnections; i++) {
    auto c = DialOwnerData(oe.e);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    served.push_back(std::move(*c));
  }
  // The next one proves itself and is then closed: no place is left.
  auto extra = DialOwnerData(oe.e);
  // The dial succeeds because the limit applies after the proof; the closed connection shows only
  // at the first request, which returns an error.
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE((*extra)->SetClipboard("x"));
  served.pop_back();
  // The helper notices the dropped client in its own time, so the dial is repeated until a place
  // is free. An attempt that comes too early is closed like the extra one.
  ASSERT_TRUE(base::Eventually([&] {
    auto again = DialOwnerData(oe.e);
    return again.ok() && !(*again)->SetClipboard("x");
  }));
}

// A fake helper behind stale files: the bridge refuses it and never sends it
// the token.
TEST(OwnerHelperTest, BridgeRefusesAHelperThatDoesNotProveTheToken) {
  OwnerEnvironment oe;
  ASSERT_FALSE(base::MakeDirs(oe.runtime()));
  auto l = consolewindows::Listen();
  ASSERT_TRUE(l.ok());
  const std::string token = "k2VbK5k1T0t7kZxgq8m3Jc4mYV1w7pXy2b9sQeR6fAo";
  ASSERT_FALSE(base::WriteFileAtomic(oe.tokenPath(), token));
  ASSERT_FALSE(base::WriteFileAtomic(oe.endpointPath(), l->Address()));

  struct Case {
    const char* name;
    std::function<void(consolewindows::Conn&, const Record& hello)> answer;
  };
  const Case cases[] = {
      {"auth-ok without proof",
       [](consolewindows::Conn& c, const Record&) {
         Record ok;
         ok.type = "auth-ok";
         ASSERT_FALSE(writeUserData(c, ok));
       }},
      {"a challenge with a made-up proof",
       [](consolewindows::Conn& c, const Record&) {
         base::Nonce n{};
         Record r;
         r.type = "auth-challenge";
         r.nonce = b64(n);
         r.proof = b64(n);
         ASSERT_FALSE(writeUserData(c, r));
       }},
      {"an oversized answer", [](consolewindows::Conn& c, const Record&) { writeRawLength(c, kMaxAuthRecordBytes + 1); }},
      {"silence", [](consolewindows::Conn&, const Record&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All that the bridge sends: its first record, encoded again, then the raw bytes up to its
    // hang-up. The thread writes it, so the test reads it only after the join.
    std::string seen;
    // Needs its own thread because DialOwnerData blocks until the handshake is answered or times
    // out.
    std::jthread fake([&] {
      auto conn = l->Accept();
      ASSERT_TRUE(conn.ok());
      conn->SetDeadline(std::chrono::seconds(10));
      Record hello;
      ASSERT_FALSE(readUserDataBounded(*conn, hello, kMaxAuthRecordBytes));
      seen = *EncodeRecord(hello);
      c.answer(*conn, hello);
      // Everything else the bridge sends, until it hangs up.
      uint8_t b = 0;
      while (!conn->ReadFull({&b, 1})) seen.push_back(static_cast<char>(b));
    });
    ClientOptions o;
    // Ends the "silence" case. The others fail on what they are sent, yet all four give the same
    // error text.
    o.authTimeout = std::chrono::milliseconds(300);
    auto client = DialOwnerData(oe.e, o);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text(), "owner helper authentication failed");
    fake.join();
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  }
}

TEST(OwnerHelperTest, BridgeDialsOnlyALoopbackEndpoint) {
  OwnerEnvironment oe;
  ASSERT_FALSE(base::MakeDirs(oe.runtime()));
  ASSERT_FALSE(base::WriteFileAtomic(oe.tokenPath(), "token"));
  // A host name is refused even though it usually means loopback: the error is about the endpoint
  // itself, not a failed connection.
  ASSERT_FALSE(base::WriteFileAtomic(oe.endpointPath(), "localhost:9"));
  auto client = DialOwnerData(oe.e);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "owner helper endpoint is invalid");
  // A missing endpoint file is reported as ErrNotExist, so a caller can tell it from a malformed
  // one.
  std::filesystem::remove(oe.endpointPath());
  client = DialOwnerData(oe.e);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::Is(client.error(), base::ErrNotExist)) << client.error().Text();
}

}  // namespace
}  // namespace agent
