/*
 * Drives the updater against a fake HTTP client, process list and clock, and judges it by the
 * state file, the log, the requests made and what is left in the update root. The fixture makes
 * real data folders in a temporary directory and has a release maker sign archives and manifests.
 * Tests usually offer a release at the channel's address, then either call check() on their own
 * thread or let run() loop on another. In the threaded tests time moves only when the test
 * advances the clock, and the number of waits begun tells when the loop is done with the last
 * event. There stop() has to come before the join.
 */
#include "internal/autoupdate/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/datafolders/data_folders.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/platform/processes/fake_processes.h"
#include "internal/update/release_maker.h"
#include "internal/autoupdate/fake_http.h"
#include "internal/autoupdate/update_state.h"

namespace autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttp;

// A fake clock that counts the waits begun, so a test knows the loop has
// handled what it was given and waits again.
class CountingClock final : public base::FakeClock {
 public:
  // Counts a wait as it begins, not as it ends. A test notes the count, causes an event and waits
  // for a higher count; by then the loop has worked through the event and come back here.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    ++waits;
    return FakeClock::WaitUntil(cv, lock, deadline, done);
  }
  // Mutable because WaitUntil is const, atomic because the loop's thread raises it while the
  // test's thread reads it.
  mutable std::atomic<int> waits{0};
};

// Polls in real time, as the fake clock stands still unless a test advances it. The 30 seconds
// turn a condition that never comes true into a failed assertion. The condition runs many times,
// so it must not change what it looks at.
template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the data folders are made with chown, which needs root";
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around these calls
    // demands success.
    ASSERT_FALSE(base::MakeDirs(programFolder, 0755));
    auto held = datafolders::secureDataFolders(dir.Path("data"), "S-1-5-21-0-0-0-1000");
    ASSERT_TRUE(held.ok()) << held.error().Text();
    folders = std::move(held).value();
    e.Name = "production";
    e.AppName = "Tavilo";
    e.dir = "tavilo";
  }

  // Both HTTP roles share one fake, so its counts cover manifest and archive requests alike. The
  // shared pointer is copied here: a test that replaces http has to call this again, or its
  // updater goes on asking the old fake. The lambdas point into the fixture, which outlives the
  // updaters made in a test body.
  Dependencies deps() {
    auto v = verifier.get();
    return {
        .clock = &clock,
        .idle = [this] { return idle.load(); },
        .startApplyUpdate =
            [this](const std::string& program) {
              // Records the call even when startError makes it fail; an empty startError means the
              // program was started.
              started.push_back(program);
              return startError;
            },
        .manifestHttp = http,
        .downloadHttp = http,
        .verify = [v](const std::string& p) { return update::VerifyAuthenticode(p, *v); },
        .processes = &processes,
        .trust = maker.trust,
        .channel = maker.channel,
        .ownVersion = "0.1.49",
        .programFolder = programFolder,
        .updateRoot = root,
        .log = [this](std::string_view line) {
          std::lock_guard lock(logMu);
          logged.emplace_back(line);
        },
    };
  }
  std::unique_ptr<Updater> make() { return newUpdater(folders.get(), e, deps()); }

  // Serves a release as the manifest of the channel.
  update::Release offer(const std::string& version) {
    update::Release r = maker.Make(version);
    // Setting an address again replaces its answer, so the release offered last is the one the
    // channel serves.
    http->Set(latest, {.body = r.envelope});
    http->Set(r.manifest.URL, {.body = *base::ReadFile(r.archive)});
    return r;
  }
  // Reads the file anew on each call, so polling it sees what the updater's thread has written
  // since.
  datafolders::UpdateState state() { return readUpdateState(dir.Path("data/system/update.json")); }
  void expectNothingStaged() {
    EXPECT_FALSE(fs::exists(root + "/download.zip"));
    // Iterating a missing folder would throw, and a root that was never made holds nothing staged
    // anyway.
    if (!fs::exists(root)) return;
    for (const auto& entry : fs::directory_iterator(root)) EXPECT_EQ(entry.path().filename(), "failed");
  }

  // Members are initialised in this order and destroyed in reverse: the maker and the paths need
  // the directory, the verifier needs the maker's root certificate, and the directory goes last.
  base::TempDir dir;
  update::ReleaseMaker maker{dir.path()};
  std::unique_ptr<platform::authenticode::Verifier> verifier = platform::authenticode::NewVerifier(maker.root.Pem());
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  platform::processes::FakeProcesses processes;
  CountingClock clock;
  // Atomic because the updater's thread asks for it while a test changes it.
  std::atomic<bool> idle{false};
  std::vector<std::string> started;  // on the updater's thread; read after it ended
  base::Error startError;
  std::mutex logMu;
  std::vector<std::string> logged;  // guarded by logMu
  const std::string programFolder = dir.Path("Program Files/Tavilo");
  const std::string root = dir.Path("data/service/update");
  // Has to equal the address that the maker's channel asks, or the fake would have no answer for
  // it.
  const std::string latest = "https://updates.example.test/windows/production/latest.json";
  std::unique_ptr<datafolders::DataFolders> folders;
  env::Environment e;
};

TEST_F(UpdaterTest, NoUpdaterWithoutChannelVersionOrFolders) {
  // Shows that the unchanged setup yields an updater, so each null below comes from the one thing
  // altered.
  EXPECT_TRUE(make());
  Dependencies d = deps();
  d.channel.reset();
  // With the channel left empty the environment's own is used, and "local" has none.
  e.Name = "local";
  EXPECT_FALSE(newUpdater(folders.get(), e, std::move(d)));
  e.Name = "production";
  d = deps();
  // Two parts where a version such as 0.1.49 has three, so it doesn't parse. The name is back to
  // "production", which leaves the version as the only reason to refuse.
  d.ownVersion = "0.1";
  EXPECT_FALSE(newUpdater(folders.get(), e, std::move(d)));
  EXPECT_FALSE(newUpdater(nullptr, e, deps()));
}

TEST_F(UpdaterTest, ANewerReleaseIsDownloadedVerifiedAndStaged) {
  update::Release r = offer("0.1.50");
  ASSERT_FALSE(base::MakeDirs(root + "/0.1.40/leftover", 0755));
  // Names another version than the one offered, so it must neither block the release nor be swept
  // away with the leftovers.
  ASSERT_FALSE(base::WriteFileAtomic(root + "/failed", "0.1.30\n"));
  auto u = make();
  auto m = u->check();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "0.1.50");
  EXPECT_TRUE(fs::exists(root + "/0.1.50/tavilo.exe"));
  EXPECT_TRUE(fs::exists(root + "/0.1.50/tavilo-app.exe"));
  // apply-update is started from the staged console build.
  EXPECT_EQ(access((root + "/0.1.50/tavilo.exe").c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(root + "/download.zip"));
  EXPECT_FALSE(fs::exists(root + "/0.1.40"));  // leftovers go, "failed" stays
  EXPECT_TRUE(fs::exists(root + "/failed"));
  datafolders::UpdateState s = state();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Version, "0.1.50");
  std::lock_guard lock(logMu);
  EXPECT_EQ(logged.back(), "update: 0.1.50 downloaded; it installs when no browser is connected");
}

TEST_F(UpdaterTest, EachFailureIsRecordedAndLeavesNothingStaged) {
  update::Release good = maker.Make("0.1.50");
  // Kept in memory so that a case can serve it with one byte too many for its manifest.
  const std::string archive = *base::ReadFile(good.archive);
  // Programs without their signatures.
  std::string bare = dir.Path("bare.zip");
  // The manifest made for this archive describes it correctly, so the download passes and the
  // check of the programs' signatures is what fails.
  ASSERT_FALSE(update::MakeZip(bare, {{"tavilo.exe", "c"}, {"tavilo-app.exe", "w"}}));
  update::Release unsignedRelease = maker.Describe(bare, "0.1.50");
  std::string notZip = dir.Path("not.zip");
  ASSERT_FALSE(base::WriteFileAtomic(notZip, "not a zip archive"));
  update::Release notZipRelease = maker.Describe(notZip, "0.1.50");

  // An empty manifest or archiveUrl leaves that address without an answer, which the fake turns
  // into a 404. The expected version is empty where the manifest itself is refused, because only
  // an accepted manifest names a release; from the download on it is 0.1.50. The padding of 70000
  // bytes is more than the 64 KiB limit of 65536 on its own. In the first padded case, substr(1)
  // drops the envelope's opening brace so that the padding becomes its first member.
  struct Case {
    const char* name;
    std::string manifest;
    std::string archiveUrl;
    FakeHttp::Answer archiveAnswer;
    std::string version;  // of the failed state
    std::string error;    // contained in the state's text
  } cases[] = {
      {"manifest status", "", "", {}, "", latest + ": HTTP 404"},
      {"manifest too long", R"({"pad":")" + std::string(70000, 'x') + "\"," + good.envelope.substr(1), "", {}, "", "the update manifest is malformed"},
      // The first 64 KiB would parse: any longer file is refused all the same.
      {"manifest padded past the limit", good.envelope + std::string(70000, ' '), "", {}, "",
       "the update manifest is malformed"},
      {"foreign signature", update::SignedEnvelope(update::ChannelKey(), update::ManifestJson(good.manifest)), "", {},
       "", "the update manifest's signature is not this channel's"},
      {"archive too long", good.envelope, good.manifest.URL, {.body = archive + "x"}, "0.1.50",
       "the download doesn't match its manifest"},
      {"archive status", good.envelope, good.manifest.URL, {.status = 500}, "0.1.50", good.manifest.URL + ": HTTP 500"},
      {"archive cut off", good.envelope, good.manifest.URL, {.error = base::Error::New("connection reset")}, "0.1.50",
       "connection reset"},
      {"unsigned programs", unsignedRelease.envelope, unsignedRelease.manifest.URL,
       {.body = *base::ReadFile(bare)}, "0.1.50", "tavilo-app.exe isn't signed by Tavilo Test Publisher"},
      {"not an archive", notZipRelease.envelope, notZipRelease.manifest.URL, {.body = "not a zip archive"}, "0.1.50",
       "the download doesn't match its manifest: "},
  };
  std::unique_ptr<Updater> u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new fake must be in place before make(), which hands it to the updater. Answers of an
    // earlier case then can't reach this one.
    http = std::make_shared<FakeHttp>();
    u = make();
    if (!c.manifest.empty()) http->Set(latest, {.body = c.manifest});
    if (!c.archiveUrl.empty()) http->Set(c.archiveUrl, c.archiveAnswer);
    EXPECT_FALSE(u->check());
    datafolders::UpdateState s = state();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Version, c.version);
    EXPECT_NE(s.Error.find(c.error), std::string::npos) << s.Error;
    // The update root is shared by all cases, so a file left by one would also show up in the
    // next.
    expectNothingStaged();
  }
}

TEST_F(UpdaterTest, UpToDateAndRolledBackAskForNoArchive) {
  update::Release same = offer("0.1.49");
  auto u = make();
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "upToDate");
  EXPECT_EQ(state().Version, "0.1.49");

  // A release recorded as rolled back is never tried again; a newer one is.
  update::Release back = offer("0.1.50");
  ASSERT_FALSE(base::MakeDirs(root, 0755));
  // The blank and the CRLF show that the record is trimmed before it is compared.
  ASSERT_FALSE(base::WriteFileAtomic(root + "/failed", " 0.1.50\r\n"));
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "rolledBack");
  EXPECT_EQ(state().Version, "0.1.50");
  // The version is judged from the manifest alone, before the archive is asked for.
  EXPECT_EQ(http->Count(back.manifest.URL), 0u);
  update::Release newer = offer("0.1.51");
  ASSERT_TRUE(u->check());
  EXPECT_EQ(state().State, "ready");
  EXPECT_EQ(http->Count(newer.manifest.URL), 1u);
}

TEST_F(UpdaterTest, APendingSwapInstallsAgainOrReportsTheRunningUpdate) {
  ASSERT_FALSE(base::MakeDirs(programFolder + "/.previous", 0755));  // a swap without its record
  // An apply-update at work from the update root: nothing is asked.
  ASSERT_FALSE(base::MakeDirs(root + "/0.1.50", 0755));
  // The process's program lies directly in the 0.1.50 subfolder, and that folder's name becomes
  // the version reported.
  processes.Add(4242, root + "/0.1.50/tavilo.exe");
  auto u = make();
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "installing");
  EXPECT_EQ(state().Version, "0.1.50");
  EXPECT_TRUE(http->Asked().empty());

  // Nothing running: the same version is installed again over the half-done swap.
  ASSERT_FALSE(processes.Terminate(4242, 0, 0ms));
  // The same version as the running one. Without the pending swap this would be "upToDate" and
  // nothing would be staged.
  offer("0.1.49");
  ASSERT_TRUE(u->check());
  EXPECT_EQ(state().State, "ready");
  EXPECT_EQ(state().Version, "0.1.49");
  {
    std::lock_guard lock(logMu);
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "update: the last update didn't finish putting back the previous files; installing the "
                        "release again"),
              logged.end());
  }
  // An older signed manifest, replayed while the swap is pending, is no
  // reason to install: that would be a downgrade.
  update::Release older = offer("0.1.48");
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "incomplete");
  EXPECT_EQ(state().Error, "no newer version");
  EXPECT_EQ(http->Count(older.manifest.URL), 0u);
  // This also covers the 0.1.49 folder staged by the earlier check: a check that ends without a
  // release leaves no older stage behind.
  expectNothingStaged();

  // A failure on that road is "incomplete".
  http->Set(latest, {.status = 502});
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "incomplete");
  EXPECT_EQ(state().Error, latest + ": HTTP 502");

  // A swap record that can't be read.
  ASSERT_FALSE(base::WriteFileAtomic(programFolder + "/.previous/.swap.json", "{not json"));
  // The address still answers 502, yet the state names the unreadable record, so that outranks the
  // failed request.
  EXPECT_FALSE(u->check());
  EXPECT_EQ(state().State, "unrecoverable");
  EXPECT_EQ(state().Version, "");
  EXPECT_NE(state().Error.find("read previous installation's record"), std::string::npos);
}

// Counted from the start, the clock stands at 60 s (no check), 120 s (first check), 6 h 60 s (no
// check) and 6 h 120 s (second check). Each advance waits until the loop is waiting again, since
// otherwise time could move before the loop has set its next deadline.
TEST_F(UpdaterTest, FirstCheckAtTheSecondTickThenEverySixHours) {
  offer("0.1.49");
  auto u = make();
  // Declared after the updater, so it is joined before the updater is destroyed. The lambda takes
  // no stop token, so only u->stop() ends the loop and lets the join return.
  std::jthread task([&] { u->run(); });
  ASSERT_TRUE(eventually([&] { return clock.waits >= 1; }));
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= 2; }));
  EXPECT_EQ(http->Count(latest), 0u);
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= 3; }));
  EXPECT_EQ(http->Count(latest), 1u);
  EXPECT_EQ(state().State, "upToDate");
  clock.Advance(6h - 60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= 4; }));
  EXPECT_EQ(http->Count(latest), 1u);
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= 5; }));
  EXPECT_EQ(http->Count(latest), 2u);
  u->stop();
}

TEST_F(UpdaterTest, RequestsDuringACheckAreKeptAsOne) {
  offer("0.1.49");
  std::atomic<bool> release{false};
  std::atomic<int> asking{0};
  // Holds the loop inside its request until release is set. The offered version is the running
  // one, so no archive is asked for and each request stands for one check.
  http->OnRequest([&](const api::Context&, const std::string&) {
    ++asking;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto u = make();
  std::jthread task([&] { u->run(); });
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return asking == 1; }));
  u->requestCheck();
  u->requestCheck();
  // Read while the loop is held in the request. Two more waits follow: one after the first check,
  // which ends at once for the queued request, and one after the second check.
  int waits = clock.waits;
  release = true;
  ASSERT_TRUE(eventually([&] { return asking == 2 && clock.waits >= waits + 2; }));
  EXPECT_EQ(http->Count(latest), 2u);
  u->stop();
}

TEST_F(UpdaterTest, AReadyReleaseWaitsForTheBrokerAndARequestRewritesReady) {
  offer("0.1.50");
  auto u = make();
  std::jthread task([&] { u->run(); });
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return state().State == "ready"; }));
  base::WallTime first = state().Checked;
  // Gives a rewritten state a later time but stays below the 60 s tick, so only the request can
  // have caused the rewrite.
  clock.Advance(1s);  // no tick yet
  int waits = clock.waits;
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return clock.waits >= waits + 1 && state().Checked > first; }));
  EXPECT_EQ(state().State, "ready");
  EXPECT_EQ(http->Count(latest), 1u);  // no further check while a release waits
  idle = true;
  // Wakes the loop now; otherwise it would look at the broker again only at the next tick.
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return state().State == "installing"; }));
  u->stop();
  // The list of started programs has no lock, so it may be read only once the updater's thread has
  // ended.
  task.join();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], root + "/0.1.50/tavilo.exe");
  EXPECT_EQ(state().Version, "0.1.50");
}

// apply-update stops this service when it gets that far; one that ends
// first (killed, or failed before the stop) leaves the loop to check again
// instead of waiting for ever, and its own outcome, when it wrote one, stays.
TEST_F(UpdaterTest, AnApplyUpdateThatEndsWithoutStoppingTheServiceIsTakenUpAgain) {
  offer("0.1.50");
  idle = true;
  std::atomic<int> starts{0};
  std::atomic<bool> writesOutcome{false};
  Dependencies d = deps();
  d.startApplyUpdate = [&](const std::string& program) {
    // The first start adds process 4001 under the staged program's path, which the updater then
    // finds running. The second, with writesOutcome set, adds no process and writes its own
    // failure. That text survives only if the updater writes "installing" before the start and not
    // after it.
    if (++starts == 1 || !writesOutcome) {
      processes.Add(4000 + starts, program);
    } else {
      datafolders::writeUpdateState(folders.get(), "failed", "0.1.50", "the host service didn't stop",
                                    clock.WallNow());
    }
    return base::Error();
  };
  auto u = newUpdater(folders.get(), e, std::move(d));
  std::jthread task([&] { u->run(); });
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return starts == 1 && state().State == "installing"; }));

  // Running: a tick or a request changes nothing but the state's time.
  int waits = clock.waits;
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= waits + 1; }));
  base::WallTime before = state().Checked;
  clock.Advance(1s);
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return state().Checked > before; }));
  EXPECT_EQ(state().State, "installing");
  // While apply-update runs, a request rewrites the state but asks the update host nothing.
  EXPECT_EQ(http->Count(latest), 1u);

  // Killed before it stopped the service: recorded at the next tick.
  ASSERT_FALSE(processes.Terminate(4001, 0, 0ms));
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return state().State == "failed"; }));
  EXPECT_EQ(state().Version, "0.1.50");
  EXPECT_EQ(state().Error, "apply-update ended before it installed 0.1.50");

  // A request checks again, stages the release and starts apply-update
  // anew; this one fails on its own and says why, which stays.
  writesOutcome = true;
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return starts == 2; }));
  EXPECT_EQ(http->Count(latest), 2u);
  waits = clock.waits;
  clock.Advance(60s);
  ASSERT_TRUE(eventually([&] { return clock.waits >= waits + 1; }));
  u->stop();
  task.join();
  // At the tick no process is found, but the state no longer says "installing", so the recorded
  // reason stays.
  EXPECT_EQ(state().State, "failed");
  EXPECT_EQ(state().Error, "the host service didn't stop");
  std::lock_guard lock(logMu);
  // Just the killed run logs this line; the second one had reported its own outcome.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "update: apply-update ended before it installed 0.1.50"), 1);
}

TEST_F(UpdaterTest, AnApplyUpdateThatWontStartIsRecordedAndTheReleaseStagedAgain) {
  offer("0.1.50");
  idle = true;
  // Set before the thread starts, because the loop's thread reads it without a lock.
  startError = base::Error::New("the program can't be started");
  auto u = make();
  std::jthread task([&] { u->run(); });
  u->requestCheck();
  ASSERT_TRUE(eventually([&] { return state().State == "failed"; }));
  EXPECT_EQ(state().Version, "0.1.50");
  EXPECT_EQ(state().Error, "the program can't be started");
  u->requestCheck();
  // A second manifest request shows that the loop went back to checking instead of watching a
  // program that never ran.
  ASSERT_TRUE(eventually([&] { return http->Count(latest) == 2; }));
  u->stop();
  task.join();
  std::lock_guard lock(logMu);
  // Searches the whole log, since the second check may have added lines after this one.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "update: the program can't be started"), logged.end());
}

}  // namespace
}  // namespace autoupdate
