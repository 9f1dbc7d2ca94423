// The manager process's behaviour with real service processes: start
// arguments, control codes, statuses, restarts after failures on the fake
// clock, pending deletes, the start time-out and the bounds of its input.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/testing.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/services/svcmgr_test_rig.h"
#include "internal/platform/services/wire.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;

// Gives each test a manager with a folder of its own, a client connection and a real program to
// run as the service. The service writes its arguments, environment and controls to a log, and the
// tests read that log to see what reached it.
class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.openError().empty()) << rig_.openError();
    // The program in a folder with a blank, so the stored command line needs its quotes.
    std::string dir = rig_.root().Path("Program Files/Tavilo");
    std::filesystem::create_directories(dir);
    program_ = dir + "/test service";
    std::filesystem::create_symlink(SvcmgrRig::TestService(), program_);
    log_ = rig_.root().Path("service.log");
    auto scm = Default().Connect();
    ASSERT_TRUE(scm.ok()) << scm.error().Text();
    scm_ = std::move(*scm);
  }

  // Extra arguments become part of the stored command line, so they are there at a restart too,
  // unlike those given to Start. Returns null after a failure, so callers assert on it first.
  std::unique_ptr<Service> create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {program_, name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto svc = scm_->Create({.name = name, .commandLine = commandline::Join(args)});
    EXPECT_TRUE(svc.ok()) << svc.error().Text();
    if (!svc.ok()) return nullptr;
    // The first entry tells the service where to log; the second comes back as an "env" line,
    // which tests also use to count starts.
    EXPECT_FALSE((*svc)->SetEnvironment({"TEST_SERVICE_LOG=" + log_, "TEST_VALUE=two words"}));
    return std::move(*svc);
  }

  // Takes complete lines only: "a\nb" gives just "a", so a line still being written isn't
  // compared. A log that doesn't exist yet gives an empty list.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(log_);
    if (!text.ok()) return out;
    size_t at = 0;
    for (size_t lf; (lf = text->find('\n', at)) != std::string::npos; at = lf + 1) out.push_back(text->substr(at, lf - at));
    return out;
  }
  // Compares whole lines, so "args tavilo-broker" isn't found in a line that goes on with
  // "--updated".
  bool logged(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  size_t count(const std::string& line) const {
    auto l = lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  // Polls in real time, because the services are real processes even though the table's time-outs
  // run on a fake clock.
  static bool reaches(Service& svc, State state) {
    return base::Eventually([&] {
      auto s = svc.Query();
      return s.ok() && s->state == state;
    }, 10s);
  }

  // Declared before scm_, so it is destroyed after it: the client connection closes while the
  // manager is still there.
  SvcmgrRig rig_;
  std::string program_;
  std::string log_;
  std::unique_ptr<Connection> scm_;
};

TEST_F(ServiceTableTest, AServiceStartedWithArgumentsRunsTakesItsCodesAndStops) {
  auto svc = create("tavilo-host");
  ASSERT_TRUE(svc);
  // The blanks and quotes show that start arguments arrive as separate strings and aren't split
  // again like a command line.
  base::Error started = svc->Start({"--updated", "a \"quoted\" arg"});
  ASSERT_FALSE(started) << started.Text();
  ASSERT_TRUE(reaches(*svc, State::kRunning));
  auto running = svc->Query();
  EXPECT_EQ(running->acceptedControls, kAcceptStop | kAcceptShutdown | kAcceptSessionChange);
  EXPECT_GT(running->processId, 0u);
  EXPECT_TRUE(base::Is(svc->Start({}), ErrServiceAlreadyRunning));
  EXPECT_TRUE(logged("args tavilo-host --updated a \"quoted\" arg"));
  EXPECT_TRUE(logged("env two words"));

  for (uint32_t code : {128u, 129u, 255u}) ASSERT_TRUE(svc->Control(code).ok()) << code;
  auto interrogated = svc->Control(kControlInterrogate);
  ASSERT_TRUE(interrogated.ok());
  EXPECT_EQ(interrogated->state, State::kRunning);
  // 0, 17 and 256 lie outside the ranges a client may send. The other two are real codes, but the
  // manager alone sends them.
  for (uint32_t code : {0u, 17u, 256u, kControlShutdown, kControlSessionChange}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(base::Is(svc->Control(code).error(), ErrInvalidParameter));
  }
  base::Json changed = rig_.table().Handle({{"op", "sessionChange"}, {"event", kSessionLogon}, {"session", 3}}, true);
  EXPECT_EQ(changed["error"], 0);
  // The request matches the one above but for the privilege, and 5 is the code for access denied.
  EXPECT_EQ(rig_.table().Handle({{"op", "sessionChange"}, {"event", 5}, {"session", 3}}, false)["error"], 5)
      << "only the system tells of session changes";
  // The table doesn't wait for a service to take a session change, so the log needs polling. The
  // line holds code 14, event 5 and session 3.
  ASSERT_TRUE(base::Eventually([&] { return logged("control 14 5 3"); }));
  EXPECT_TRUE(logged("control 128 0 0"));
  EXPECT_TRUE(logged("control 129 0 0"));
  EXPECT_TRUE(logged("control 255 0 0"));

  // A STOP is answered STOP_PENDING while the handler hasn't got to it yet.
  ASSERT_TRUE(svc->Control(202).ok());
  auto stopping = svc->Control(kControlStop);
  ASSERT_TRUE(stopping.ok()) << stopping.error().Text();
  // The service hasn't reported this state; control() sets it when the STOP is acknowledged, and
  // the query below shows that it was stored.
  EXPECT_EQ(stopping->state, State::kStopPending);
  EXPECT_EQ(svc->Query()->state, State::kStopPending);
  // This file lets the service's handler go on, so that it gets to the STOP.
  ASSERT_FALSE(base::WriteFileAtomic(log_ + ".go", ""));
  ASSERT_TRUE(reaches(*svc, State::kStopped));
  auto stopped = svc->Query();
  EXPECT_EQ(stopped->win32ExitCode, 0u);
  EXPECT_EQ(stopped->processId, 0u);
  EXPECT_TRUE(base::Is(svc->Control(kControlStop).error(), ErrServiceNotActive));
}

TEST_F(ServiceTableTest, OthersMayOnlyOpenQueryInterrogateAndSendTheServicesOwnCodes) {
  auto svc = create("tavilo-host");
  ASSERT_TRUE(svc);
  ASSERT_FALSE(svc->Start({}));
  ASSERT_TRUE(reaches(*svc, State::kRunning));
  ServiceTable& t = rig_.table();
  // Goes straight to the table with privileged false, so the test needs no second account.
  auto code = [&](base::Json request) { return t.Handle(request, false)["error"].get<uint32_t>(); };
  EXPECT_EQ(code({{"op", "open"}, {"name", "tavilo-host"}}), 0u);
  EXPECT_EQ(code({{"op", "query"}, {"name", "tavilo-host"}}), 0u);
  EXPECT_EQ(code({{"op", "control"}, {"name", "tavilo-host"}, {"code", 129}}), 0u);
  EXPECT_EQ(code({{"op", "control"}, {"name", "tavilo-host"}, {"code", kControlInterrogate}}), 0u);
  // One request for each kind of refusal: a control code outside the open ones, operations on an
  // existing service, and a create, which is refused before its config is read.
  for (base::Json r : {base::Json{{"op", "control"}, {"name", "tavilo-host"}, {"code", kControlStop}},
                       base::Json{{"op", "delete"}, {"name", "tavilo-host"}},
                       base::Json{{"op", "start"}, {"name", "tavilo-host"}, {"args", base::Json::array()}},
                       base::Json{{"op", "description"}, {"name", "tavilo-host"}, {"text", "x"}},
                       base::Json{{"op", "create"}, {"config", wire::ConfigToJson({.name = "x", .commandLine = "x"})}}}) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(code(r), 5u);
  }
  // The refused STOP and delete must have left the service alone.
  EXPECT_EQ(svc->Query()->state, State::kRunning);
}

TEST_F(ServiceTableTest, AFailedServiceIsRestartedAfterTheConfiguredDelay) {
  auto svc = create("tavilo-broker");
  ASSERT_TRUE(svc);
  // Two different delays, so the test can tell which one was used. The reset period of a day is
  // longer than the time that passes between the failures.
  ASSERT_FALSE(svc->SetFailureActions({{2s, 5s}, std::chrono::seconds(86400)}));
  ASSERT_FALSE(svc->Start({"--updated"}));
  ASSERT_TRUE(reaches(*svc, State::kRunning));

  // Code 200 ends the process without a STOPPED report: a failure.
  (void)svc->Control(200);
  ASSERT_TRUE(reaches(*svc, State::kStopped));
  EXPECT_EQ(svc->Query()->win32ExitCode, 1067u);
  // One millisecond short of the 2 s delay. The restart time was set under the same lock as the
  // STOPPED status, so it is already fixed when the clock moves.
  rig_.clock().Advance(1999ms);
  std::this_thread::sleep_for(50ms);  // time for a wrong early restart to show
  EXPECT_EQ(svc->Query()->state, State::kStopped);
  EXPECT_EQ(count("env two words"), 1u);
  // Now exactly 2000 ms have passed, and a restart is due at its time, not after it.
  rig_.clock().Advance(1ms);
  ASSERT_TRUE(reaches(*svc, State::kRunning));
  // RUNNING alone doesn't show a new process; a second "env" line does.
  ASSERT_TRUE(base::Eventually([&] { return count("env two words") == 2; }));
  EXPECT_TRUE(logged("args tavilo-broker")) << "a restart carries no start arguments";

  // The second failure waits for the second delay.
  (void)svc->Control(200);
  ASSERT_TRUE(reaches(*svc, State::kStopped));
  // 4 s would be enough for the first delay of 2 s but not for the second of 5 s; the 1 s below
  // completes it.
  rig_.clock().Advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(svc->Query()->state, State::kStopped);
  rig_.clock().Advance(1s);
  ASSERT_TRUE(reaches(*svc, State::kRunning));

  // A service that reports STOPPED with an error has not failed.
  ASSERT_TRUE(svc->Control(201).ok());
  ASSERT_TRUE(reaches(*svc, State::kStopped));
  EXPECT_EQ(svc->Query()->win32ExitCode, 1066u);
  EXPECT_EQ(svc->Query()->serviceSpecificExitCode, 42u);
  // An hour is well past both delays, so a planned restart would show.
  rig_.clock().Advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(svc->Query()->state, State::kStopped);
  // The first start and two restarts; the STOPPED report with an error added none.
  EXPECT_EQ(count("env two words"), 3u);
}

TEST_F(ServiceTableTest, DeleteIsPendingUntilTheProcessEnds) {
  auto svc = create("tavilo-host");
  ASSERT_TRUE(svc);
  // With a 1 s delay a crash would normally bring a restart, so its absence below is due to the
  // deletion.
  ASSERT_FALSE(svc->SetFailureActions({{1s}, std::chrono::seconds(0)}));
  ASSERT_FALSE(svc->Start({}));
  ASSERT_TRUE(reaches(*svc, State::kRunning));
  ASSERT_FALSE(svc->Delete());

  EXPECT_TRUE(scm_->Open("tavilo-host").ok()) << "still there while it runs";
  EXPECT_TRUE(base::Is(svc->Delete(), ErrServiceMarkedForDelete));
  EXPECT_TRUE(base::Is(svc->Start({}), ErrServiceMarkedForDelete));
  // The name stays taken until the process has ended, even for a new service with another command
  // line.
  auto again = scm_->Create({.name = "tavilo-host", .commandLine = program_});
  EXPECT_TRUE(base::Is(again.error(), ErrServiceMarkedForDelete));
  EXPECT_TRUE(svc->Query().ok());

  // Even a crash ends it for good: no restart of a deleted service.
  (void)svc->Control(200);
  ASSERT_TRUE(base::Eventually([&] { return base::Is(scm_->Open("tavilo-host").error(), ErrServiceDoesNotExist); }));
  // An hour is far more than the 1 s delay, so a restart left over from the deleted record would
  // have come.
  rig_.clock().Advance(1h);
  EXPECT_TRUE(base::Is(svc->Query().error(), ErrServiceDoesNotExist));
  // Once the record is gone, the name is free again.
  EXPECT_TRUE(scm_->Create({.name = "tavilo-host", .commandLine = program_}).ok());
}

TEST_F(ServiceTableTest, AStartThatNeverConnectsTimesOutAndOthersCantTakeItsSocket) {
  auto svc = create("tavilo-host", {"hang"});
  ASSERT_TRUE(svc);
  base::Error result;
  std::atomic<bool> done{false};
  // Start blocks until the service connects or the time-out passes, so it needs a thread of its
  // own while the test looks at the socket and moves the clock.
  std::jthread starter([&] {
    result = svc->Start({});
    done = true;
  });
  // The start waits on the fake clock: whatever this test asserts, move it on
  // until the start gives up, so the thread's join can never hang the run.
  struct Unblock {
    SvcmgrRig& rig;
    std::atomic<bool>& done;
    // Declared after starter, so this runs before starter is joined. The steps add up to 2000 s of
    // fake time, far beyond the default start time-out of 30 s.
    ~Unblock() {
      for (int i = 0; i < 2000 && !done; i++) {
        rig.clock().Advance(1s);
        std::this_thread::sleep_for(10ms);
      }
    }
  } unblock{rig_, done};

  // Only the started process may connect to the service's socket. The file
  // shows between bind and listen, so a connect may be refused at first.
  std::string socket;
  base::Result<int> fd = base::Errorf("no socket yet");
  ASSERT_TRUE(base::Eventually([&] {
    // This is the one service started here, so the folder holds no other socket.
    for (const auto& e : std::filesystem::directory_iterator(rig_.folder() + "/run")) socket = e.path().string();
    if (socket.empty()) return false;
    fd = wire::Dial(socket);
    return fd.ok();
  })) << fd.error().Text();
  wire::LineSocket intruder(*fd);
  // The connect itself succeeds; the manager then compares pid and uid and closes the connection,
  // which reads as the end of input.
  EXPECT_TRUE(base::Is(intruder.ReadLine(10000).error(), wire::ErrEndOfInput));

  // Moves the clock a little on each try, as the start may not have begun its wait yet when the
  // first step is made.
  ASSERT_TRUE(base::Eventually([&] {
    rig_.clock().Advance(1s);
    return done.load();
  }, 20s));
  // done was set after result was written, so reading result here doesn't race with the other
  // thread.
  EXPECT_TRUE(base::Is(result, ErrServiceRequestTimeout)) << result.Text();
  ASSERT_TRUE(reaches(*svc, State::kStopped));
  // The request that saw STOPPED also dropped the ended run before it was answered, and ~Run
  // removed the socket.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ServiceTableTest, AServiceThatStopsReadingHoldsUpNothingButItself) {
  auto svc = create("deaf", {"deaf"});
  ASSERT_TRUE(svc);
  ASSERT_FALSE(svc->Start({}));
  ASSERT_TRUE(reaches(*svc, State::kRunning));
  // Far more than its socket holds: the writer blocks and its queue fills.
  const base::Json change = {{"op", "sessionChange"}, {"event", kSessionLock}, {"session", 1}};
  // The table ignores a full queue for session changes, so the requests go on succeeding even when
  // events are dropped.
  for (int i = 0; i < 30000; i++) ASSERT_EQ(rig_.table().Handle(change, true)["error"], 0);
  // The full queue refuses the code at once. If it were queued instead, control() would wait for
  // an answer until someone moved the fake clock.
  EXPECT_TRUE(base::Is(svc->Control(128).error(), ErrServiceCannotAcceptControl));
  EXPECT_EQ(svc->Query()->state, State::kRunning);
  // The blocked writer holds no table lock, so a second service can be created, started and
  // queried.
  auto other = create("other");
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Start({}));
  EXPECT_TRUE(reaches(*other, State::kRunning));
}

TEST_F(ServiceTableTest, AMissingProgramIsReportedAtStart) {
  // The path has to be quoted because it contains blanks. Create accepts it as it stands; the
  // program is looked for at each start.
  auto svc = scm_->Create({.name = "gone", .commandLine = "\"" + rig_.root().Path("no such program") + "\" x"});
  ASSERT_TRUE(svc.ok());
  EXPECT_TRUE(base::Is((*svc)->Start({}), ErrFileNotFound));
  auto disabled = scm_->Create({.name = "off", .commandLine = program_, .startType = StartType::kDisabled});
  ASSERT_TRUE(disabled.ok());
  // The start type is checked before the command line is used.
  EXPECT_TRUE(base::Is((*disabled)->Start({}), ErrServiceDisabled));
  // The program is missing here too, but the length of the list is checked first, so the error is
  // a different one.
  EXPECT_TRUE(base::Is((*svc)->Start(std::vector<std::string>(kMaxListEntries + 1, "a")), ErrInvalidParameter));
}

TEST_F(ServiceTableTest, RecordsSurviveARestartOfTheManagerAndAutomaticServicesStart) {
  auto svc = scm_->Create({.name = "tavilo-host", .commandLine = commandline::Join({program_, "tavilo-host"}),
                           .startType = StartType::kAuto});
  ASSERT_TRUE(svc.ok());
  ASSERT_FALSE((*svc)->SetEnvironment({"TEST_SERVICE_LOG=" + log_, "TEST_VALUE=kept"}));
  ASSERT_FALSE((*svc)->SetDescription("Reach this PC from your browser"));
  // This one is deleted while it runs, so its record is still in the file, marked as pending, when
  // the manager goes.
  auto pending = create("tavilo-broker");
  ASSERT_FALSE(pending->Start({}));
  ASSERT_TRUE(reaches(*pending, State::kRunning));
  ASSERT_FALSE(pending->Delete());

  // The connection belongs to the old manager, so it goes first.
  scm_.reset();
  rig_.Reopen();
  ASSERT_TRUE(rig_.openError().empty()) << rig_.openError();
  rig_.table().StartAutomatic();
  auto scm = Default().Connect();
  ASSERT_TRUE(scm.ok());
  EXPECT_TRUE(base::Is((*scm)->Open("tavilo-broker").error(), ErrServiceDoesNotExist))
      << "a delete pending when the manager stopped is done";
  // Another spelling of the name finds the same record, since records are kept by folded name.
  auto host = (*scm)->Open("TAVILO-HOST");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ((*host)->QueryConfig()->startType, StartType::kAuto);
  EXPECT_TRUE(reaches(**host, State::kRunning));
  // The value differs from the one create() sets, so the line must come from the environment read
  // back from the file.
  EXPECT_TRUE(logged("env kept"));
}

TEST_F(ServiceTableTest, ABadStateFileIsRefusedAndKept) {
  // The manager must be gone first, or it could write over the files placed here.
  rig_.close();
  const std::string file = rig_.folder() + "/services.json";
  // A valid record that the cases below spoil in one place each. It has no "deletePending", which
  // load() takes as false.
  std::string record = R"({"config":{"name":"a","displayName":"","commandLine":"x","startType":3,"errorControl":0,"account":"","dependencies":[]},"description":"","environment":[],"actions":{"restartDelaysMs":[],"resetSeconds":0}})";
  std::string many = "{\"services\":[";
  // Counts up to and including kMaxServices, which makes one record too many.
  for (size_t i = 0; i <= kMaxServices; i++) {
    std::string r = record;
    // Replaces the three characters "a", quotes included, with "s0", "s1" and so on, so the file
    // fails for its number of records and not for a repeated name.
    r.replace(r.find("\"a\""), 3, "\"s" + std::to_string(i) + "\"");
    many += (i ? "," : "") + r;
  }
  many += "]}";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case kCases[] = {
      {"not JSON", "{\"services\": ["},
      {"too deep", std::string(100, '[') + std::string(100, ']')},
      {"no list", "{}"},
      {"a record without its config", R"({"services":[{"description":""}]})"},
      {"a name too long", "{\"services\":[" + std::string(record).replace(record.find("\"a\""), 3, "\"" + std::string(kMaxNameBytes + 1, 'n') + "\"") + "]}"},
      {"a start type that isn't one", "{\"services\":[" + std::string(record).replace(record.find("\"startType\":3"), 13, "\"startType\":\"3\"") + "]}"},
      {"a service listed twice", "{\"services\":[" + record + "," + record + "]}"},
      {"too many services", many},
      {"too large", std::string(wire::kMaxStateBytes + 1, ' ')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(base::WriteFileAtomic(file, c.text, 0644));
    rig_.Reopen();
    // The error must name the file, so that whoever reads it knows what to repair.
    EXPECT_NE(rig_.openError().find("services.json"), std::string::npos) << rig_.openError();
    EXPECT_EQ(base::ReadFile(file).value_or(""), c.text) << "the file is left for repair";
  }
  // The unspoiled record loads, which shows that the cases above failed for their own fault and
  // not for something in the record they share.
  ASSERT_FALSE(base::WriteFileAtomic(file, "{\"services\":[" + record + "]}", 0644));
  rig_.Reopen();
  EXPECT_EQ(rig_.openError(), "");
}

TEST_F(ServiceTableTest, ALineTooLongEndsOnlyThatConnection) {
  auto fd = wire::Dial(rig_.folder() + "/control.sock");
  ASSERT_TRUE(fd.ok());
  wire::LineSocket client(*fd);
  // One byte over the limit and no line end, so the manager can't take it as a line.
  std::string big(wire::kMaxLineBytes + 1, 'x');
  (void)send(client.fd(), big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(client.ReadLine(10000).ok());
  // The manager still answers others.
  auto svc = create("after");
  EXPECT_TRUE(svc);
}


// Another local account (uid 65534, "nobody") against the manager's socket:
// it holds as many connections as it can, silent, with half a line, proven
// and then idle, or sending code 128 without pause. Root still creates,
// starts, controls and stops a service at once, the other account holds
// at most its share, and its unproven connections go at their deadline.
TEST_F(ServiceTableTest, AnotherAccountCantCrowdRootOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  enum class Attack { kSilent, kHalfALine, kProvenThenIdle, kCodeFlood };
  struct Case {
    const char* name;
    Attack attack;
    bool closedAtDeadline;  // the kept connections end when the deadline passes
  };
  const Case cases[] = {
      {"silent", Attack::kSilent, true},
      {"half a line", Attack::kHalfALine, true},
      {"proven then idle", Attack::kProvenThenIdle, false},
      {"code flood", Attack::kCodeFlood, false},
  };
  auto target = create("target");
  ASSERT_TRUE(target);
  ASSERT_FALSE(target->Start({}));
  ASSERT_TRUE(reaches(*target, State::kRunning));
  const std::string sock = rig_.folder() + "/control.sock";
  // Numbers the services, so each case creates one with a name of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ready carries the child's two counts to the test; go tells the child when to make the second
    // one.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      // The group goes first: once the uid is given up, the process may no longer change it. The
      // child leaves with _exit throughout, so it doesn't run the parent's exit handlers.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      // Every connection sends what the attack asks; then a last one asks a
      // question. The manager takes or refuses connections in order, so
      // once that last one has its answer every earlier refusal is there.
      std::vector<int> all;
      std::string first;
      // Has no line end, so the manager keeps waiting for the rest of the request.
      if (c.attack == Attack::kHalfALine) first = "{\"op\":\"query\",";
      if (c.attack == Attack::kProvenThenIdle || c.attack == Attack::kCodeFlood) {
        first = "{\"op\":\"query\",\"name\":\"target\"}\n";
      }
      // Eight more than the manager takes in all, so some must be refused whatever share one
      // account has.
      for (size_t i = 0; i < Server::kMaxClients + 8; i++) {
        auto fd = wire::Dial(sock);
        if (!fd.ok()) _exit(3);
        if (!first.empty()) (void)send(*fd, first.data(), first.size(), MSG_NOSIGNAL);
        all.push_back(*fd);
      }
      auto probe = wire::Dial(sock);
      if (!probe.ok()) _exit(3);
      std::string question = "{\"op\":\"query\",\"name\":\"target\"}\n";
      (void)send(*probe, question.data(), question.size(), MSG_NOSIGNAL);
      pollfd pp{*probe, POLLIN, 0};
      if (poll(&pp, 1, 30000) != 1) _exit(4);
      close(*probe);
      std::vector<int> kept;
      for (int fd : all) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        ssize_t got = poll(&p, 1, 0) > 0 ? recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        // A refused connection is either closed or holds a "too many" answer. Silence, or the
        // answer to the query sent above, means it was kept.
        bool refused = got == 0 || (got > 0 && std::string_view(buf, static_cast<size_t>(got)).find("too many") !=
                                                   std::string_view::npos);
        if (refused) {
          close(fd);
        } else {
          kept.push_back(fd);
        }
      }
      unsigned char count = static_cast<unsigned char>(kept.size());
      (void)!write(ready[1], &count, 1);
      // The flood runs on this thread until the go: a child forked from a
      // threaded test starts no threads of its own.
      if (c.attack == Attack::kCodeFlood) {
        std::string line = "{\"op\":\"control\",\"name\":\"target\",\"code\":128}\n";
        char buf[512];
        // Goes on until something arrives on go, which the test writes when its own steps are
        // done.
        for (pollfd g{go[0], POLLIN, 0}; poll(&g, 1, 0) == 0;) {
          for (int fd : kept) {
            // Each request is followed by a read of its answer, so a connection has one request
            // under way at a time.
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) continue;
            (void)recv(fd, buf, sizeof buf, 0);
          }
        }
      }
      char b;
      (void)!read(go[0], &b, 1);
      // How many of the kept ones the manager has closed.
      auto closed = static_cast<unsigned char>(base::CountClosedByPeer(kept, c.closedAtDeadline ? 10000 : 0));
      (void)!write(ready[1], &closed, 1);
      _exit(0);
    }
    // With these ends closed here, a child that stops early makes the read below return 0 instead
    // of hanging.
    close(ready[1]);
    close(go[0]);
    unsigned char kept = 0, closed = 0;
    ASSERT_EQ(read(ready[0], &kept, 1), 1) << "the other account couldn't connect";
    EXPECT_EQ(kept, Server::kMaxPerUid);

    // Root, meanwhile: a connection of its own for every step, as the
    // installer, the host service and the command line make them.
    std::string name = "victim" + std::to_string(n++);
    auto scm = Default().Connect();
    ASSERT_TRUE(scm.ok()) << scm.error().Text();
    auto svc = (*scm)->Create({.name = name, .commandLine = commandline::Join({program_, name})});
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    ASSERT_FALSE((*svc)->Start({}));
    ASSERT_TRUE(reaches(**svc, State::kRunning));
    auto again = Default().Connect();
    ASSERT_TRUE(again.ok()) << again.error().Text();
    auto opened = (*again)->Open(name);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_TRUE((*opened)->Control(128).ok());
    auto stopping = (*opened)->Control(kControlStop);
    ASSERT_TRUE(stopping.ok()) << stopping.error().Text();
    ASSERT_TRUE(reaches(**opened, State::kStopped));
    EXPECT_FALSE((*opened)->Delete());

    // Moves the clock before the go, so the deadline has passed when the child counts its closed
    // connections.
    rig_.clock().Advance(Server::kRequestDeadline);
    char g = 1;
    ASSERT_EQ(write(go[1], &g, 1), 1);
    ASSERT_EQ(read(ready[0], &closed, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid, 3: dial, 4: no answer to the last connection";
    // Silent and half-line connections must all be gone; those that sent a whole request must all
    // still be open.
    EXPECT_EQ(closed, c.closedAtDeadline ? kept : 0);
    // The flood of code 128 went to this service, which must have come through it still running.
    EXPECT_EQ(target->Query()->state, State::kRunning);
  }
}
}  // namespace
}  // namespace platform::services
