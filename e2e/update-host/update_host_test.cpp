// The updater against the stand-in update host (server.js) over real HTTPS
// with a test CA: a newer release is checked, downloaded, verified and
// staged, and each of the host's bent answers is refused with its own
// failure, leaving nothing staged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/api/http.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/datafolders/data_folders.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/platform/spawn/spawn.h"
#include "internal/update/release_maker.h"
#include "internal/autoupdate/update_state.h"
#include "internal/autoupdate/updater.h"

// The process environment, an array of strings ended by a null pointer. Both places that spawn a
// child walk it to that null and hand the child a copy.
extern char** environ;

namespace autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = "updates.example.test";
const std::string kLatestPath = "/windows/production/latest.json";

// Runs one program to its end and turns its exit into an error. Only a normal exit with code 0
// counts as success: a child killed by a signal fails WIFEXITED, so its status is not read as an
// exit code. The error names just the program, argv[0].
base::Error run(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  ASSIGN_OR_RETURN(pid_t pid, platform::spawn::Spawn({.argv = argv, .env = env}));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Errorf("%s failed", argv[0]);
  return {};
}

// A CA of the test's own and a server certificate for the update host and
// one other host, both of which reach the stand-in.
base::Error makeCertificates(const std::string& dir) {
  const std::string ca = dir + "/ca", server = dir + "/server";
  // -x509 makes this a self-signed certificate instead of a request. -nodes leaves the key
  // unencrypted, so neither this step nor the signing below stops to ask for a passphrase.
  RETURN_IF_ERROR(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
                       "/CN=Update Host Test CA"}));
  RETURN_IF_ERROR(run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=" + kHost}));
  // The host names go in at signing, through this file. Because other.example.test is covered too,
  // a redirect there would pass the TLS name check, so its refusal has to come from the redirect
  // rule and not from a certificate error.
  RETURN_IF_ERROR(base::WriteFileAtomic(dir + "/ext.cnf",
                                        "subjectAltName=DNS:" + kHost + ",DNS:other.example.test\n"
                                        "extendedKeyUsage=serverAuth\n"));
  return run({"/usr/bin/openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
              "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", dir + "/ext.cnf"});
}

// Each test gets its own folder, certificates, node server and updater. The tests steer the server
// through files alone: what it serves lies under site, and how it misbehaves is in knobs.
class UpdateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which then finds server at -1 and has no child to stop.
    if (geteuid() != 0) GTEST_SKIP() << "the data folders are made with chown, which needs root";
    const char* source = std::getenv("TAVILO_SOURCE_DIR");
    ASSERT_TRUE(source) << "run through ctest";
    ASSERT_FALSE(makeCertificates(dir.path()));
    ASSERT_FALSE(base::MakeDirs(site + "/windows/production", 0755));
    ASSERT_FALSE(base::WriteFileAtomic(knobs, "{}"));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    auto pid = platform::spawn::Spawn(
        {.argv = {"/usr/bin/node", std::string(source) + "/e2e/update-host/server.js", "--root", site, "--cert",
                  dir.Path("server.pem"), "--key", dir.Path("server.key"), "--knobs", knobs, "--port-file",
                  dir.Path("port")},
         .env = env});
    ASSERT_TRUE(pid.ok()) << pid.error().Text();
    // Kept before anything else can fail, so that TearDown stops the server even when a later
    // assertion ends SetUp early.
    server = *pid;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(dir.Path("port")) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto port = base::ReadFile(dir.Path("port"));
    ASSERT_TRUE(port.ok()) << "the stand-in update host didn't start";

    auto held = datafolders::secureDataFolders(dir.Path("data"), "S-1-5-21-0-0-0-1000");
    ASSERT_TRUE(held.ok()) << held.error().Text();
    folders = std::move(held).value();
    // Time-outs short enough for a test; the host's "hang" outlasts them.
    auto http = api::NewCurlClient({.timeout = 3s,
                                    .caFile = dir.Path("ca.pem"),
                                    .connectTo = {kHost + ":443:127.0.0.1:" + *port,
                                                  "other.example.test:443:127.0.0.1:" + *port}});
    // The verify callback and the updater hold plain pointers to the verifier and the folders.
    // Both are members declared before updater, so they are destroyed after it.
    auto v = verifier.get();
    env::Environment e{.Name = "production", .AppName = "Tavilo", .dir = "tavilo"};
    updater = newUpdater(folders.get(), e,
                         {.manifestHttp = http,
                          .downloadHttp = http,
                          .verify = [v](const std::string& p) { return update::VerifyAuthenticode(p, *v); },
                          .trust = maker.trust,
                          .channel = maker.channel,
                          .ownVersion = "0.1.49",
                          .programFolder = dir.Path("program"),
                          .updateRoot = root,
                          .log = [](std::string_view) {}});
    ASSERT_TRUE(updater);
  }
  void TearDown() override {
    // The guard matters: kill with pid -1 signals every process the caller may signal, and this
    // test runs as root.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }

  // Publishes a release on the stand-in: its archive and latest.json.
  update::Release publish(const std::string& version) {
    update::Release r = maker.Make(version);
    // The archive is stored under the last part of its manifest URL, so that URL has to point into
    // /windows/production for the server to find the file.
    std::string name = r.manifest.URL.substr(r.manifest.URL.find_last_of('/') + 1);
    EXPECT_FALSE(base::WriteFileAtomic(site + "/windows/production/" + name, *base::ReadFile(r.archive), 0644));
    EXPECT_FALSE(base::WriteFileAtomic(site + kLatestPath, r.envelope, 0644));
    return r;
  }
  // Replaces the whole file, so a bend from an earlier call does not linger. The server keeps
  // running across calls.
  void setKnobs(const std::string& json) { ASSERT_FALSE(base::WriteFileAtomic(knobs, json, 0644)); }
  datafolders::UpdateState state() { return readUpdateState(dir.Path("data/system/update.json")); }
  // A missing update folder counts as empty. Otherwise any entry makes this false, a left-over
  // download as much as an unpacked version.
  bool nothingStaged() {
    if (!fs::exists(root)) return true;
    return fs::directory_iterator(root) == fs::directory_iterator();
  }

  // Declaration order matters from here down: the paths and maker are initialised from dir, and
  // verifier from the root certificate in maker. Destruction runs in reverse, so dir goes last.
  base::TempDir dir;
  const std::string site = dir.Path("site");
  const std::string knobs = dir.Path("knobs.json");
  const std::string root = dir.Path("data/service/update");
  pid_t server = -1;
  update::ReleaseMaker maker{dir.path()};
  std::unique_ptr<platform::authenticode::Verifier> verifier = platform::authenticode::NewVerifier(maker.root.Pem());
  std::unique_ptr<datafolders::DataFolders> folders;
  std::unique_ptr<Updater> updater;
};

TEST_F(UpdateHostTest, ANewerReleaseIsStagedAndEachBentAnswerIsRefused) {
  update::Release r = publish("0.1.50");
  // Cuts scheme and host, 28 characters, off the URL and leaves the path from its first slash, the
  // form in which the knobs name a file.
  const std::string archivePath = r.manifest.URL.substr(("https://" + kHost).size());
  const std::string latest = "https://" + kHost + kLatestPath;

  // One bent answer and the failure it must leave. The raw-string pieces join into JSON keyed by
  // path, for example {"/windows/production/latest.json":{"status":503}}. The version is empty
  // where the manifest itself fails, since no release is known yet, and 0.1.50 where the manifest
  // was good and the archive fails.
  struct Case {
    const char* name;
    std::string knobs;
    std::string version;  // of the failed state
    std::string error;    // within its text
  } cases[] = {
      {"manifest status", R"({")" + kLatestPath + R"(":{"status":503}})", "", latest + ": HTTP 503"},
      {"manifest oversized", R"({")" + kLatestPath + R"(":{"oversize":70000}})", "",
       "the update manifest is malformed"},
      {"manifest never answers", R"({")" + kLatestPath + R"(":{"hang":true}})", "", "Timeout was reached"},
      {"manifest slower than the time-out", R"({")" + kLatestPath + R"(":{"delayMs":8000}})", "",
       "Timeout was reached"},
      {"redirect to another host",
       R"({")" + kLatestPath + R"(":{"redirect":"https://other.example.test/windows/production/latest.json"}})", "",
       latest + ": refused a redirect to another host or to plain HTTP"},
      {"redirect to plain http",
       R"({")" + kLatestPath + R"(":{"redirect":"http://)" + kHost + R"(/windows/production/latest.json"}})", "",
       latest + ": refused a redirect to another host or to plain HTTP"},
      {"archive status", R"({")" + archivePath + R"(":{"status":404}})", "0.1.50", r.manifest.URL + ": HTTP 404"},
      {"archive oversized", R"({")" + archivePath + R"(":{"oversize":1}})", "0.1.50",
       "the download doesn't match its manifest"},
      {"archive never answers", R"({")" + archivePath + R"(":{"hang":true}})", "0.1.50", "Timeout was reached"},
      {"archive redirected off the host",
       R"({")" + archivePath + R"(":{"redirect":"https://other.example.test)" + archivePath + R"("}})", "0.1.50",
       r.manifest.URL + ": refused a redirect to another host or to plain HTTP"},
  };
  // All cases share one updater and one published release; only the knobs change between them. The
  // delay of 8000 ms is well past the client's 3 s time-out, so it ends like the hang.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setKnobs(c.knobs);
    EXPECT_FALSE(updater->check());
    // Read back from the state file on disk, so this checks what the updater recorded as well as
    // what check() returned.
    datafolders::UpdateState s = state();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Version, c.version);
    EXPECT_NE(s.Error.find(c.error), std::string::npos) << s.Error;
    EXPECT_TRUE(nothingStaged());
  }

  // A redirect on the same host is followed, and the release is staged.
  const std::string moved = "/windows/production/moved.json";
  ASSERT_FALSE(base::WriteFileAtomic(site + moved, r.envelope, 0644));
  // These knobs bend only the manifest path, so the archive is served normally. The same updater
  // has just failed every case above, so this also shows that earlier failures do not block a
  // later success.
  setKnobs(R"({")" + kLatestPath + R"(":{"redirect":"https://)" + kHost + moved + R"(","status":301}})");
  auto m = updater->check();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "0.1.50");
  EXPECT_EQ(state().State, "ready");
  EXPECT_TRUE(fs::exists(root + "/0.1.50/tavilo.exe"));
  EXPECT_TRUE(fs::exists(root + "/0.1.50/tavilo-app.exe"));
  // The downloaded archive must not stay behind once its files are unpacked into the version's
  // folder.
  EXPECT_FALSE(fs::exists(root + "/download.zip"));
}

}  // namespace
}  // namespace autoupdate
