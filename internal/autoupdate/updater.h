// The updater of the host service: asks the update host for its channel's
// newest release, downloads, verifies and stages it in the update root
// (ConfigDir/service/update/<version>), and once the broker is idle starts
// the staged program with `apply-update`. Every step is written to the
// update state file.
//
//   auto u = autoupdate::newUpdater(folders, e, {.idle = brokerIdle});   // none without a channel
//   std::jthread task([&] { u->run(); });                              // until stop()
//   u->requestCheck();                                                 // control code 129
//   u->stop();                                                         // before joining
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/api/context.h"
#include "internal/api/http.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/platform/processes/processes.h"
#include "internal/update/manifest.h"
#include "internal/update/signatures.h"

namespace datafolders {
class DataFolders;
}

namespace autoupdate {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kTick = 60s;
inline constexpr std::chrono::hours kCheckEvery{6};
inline constexpr std::chrono::minutes kFirstCheckAfter{2};
inline constexpr std::chrono::seconds kManifestTimeout = 60s;
inline constexpr std::chrono::minutes kDownloadTimeout{30};

// What the updater uses of the machine; every member left empty gets the
// real one.
struct Dependencies {
  base::Clock* clock = nullptr;
  // The broker has no session, no work and nothing pending (or can't be
  // reached at all). The host service gives it; without it nothing installs.
  std::function<bool()> idle;
  // Starts `program` with the single argument "apply-update", detached.
  std::function<base::Error(const std::string& program)> startApplyUpdate;
  std::shared_ptr<api::HttpClient> manifestHttp;  // whole exchange kManifestTimeout
  std::shared_ptr<api::HttpClient> downloadHttp;  // whole exchange kDownloadTimeout
  update::VerifyOperation verify;                 // update::VerifyAuthenticode
  platform::processes::Processes* processes = nullptr;
  std::optional<update::Trust> trust;      // update::BuiltInTrust()
  std::optional<update::Channel> channel;  // the environment's own
  std::string ownVersion;                  // base::Version()
  std::string programFolder;               // e.InstallDir()
  std::string updateRoot;                  // ConfigDir/service/update
  std::function<void(std::string_view)> log;  // base::LogLine
};

class Updater {
 public:
  Updater(datafolders::DataFolders* folders, env::Environment e, update::Channel channel, Dependencies deps);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The loop; returns after stop(). After it has started apply-update it
  // only watches it: apply-update stops this service, and when it ends
  // without doing so the loop takes up checks again.
  void run();
  // Queues one check without waiting; one already queued absorbs it. Any thread.
  void requestCheck();
  // Ends run() at its next wait and cuts off a check under way. Any thread.
  void stop();

  // One check with its state writes: the staged release's manifest, or none.
  std::optional<update::Manifest> check();
  // Starts the staged release's program with apply-update.
  base::Error install(const update::Manifest& m);

  const std::string& updateRoot() const { return d_.updateRoot; }

 private:
  void writeState(std::string_view state, std::string_view version = "", std::string_view error = "");
  void log(std::string_view line) { d_.log(line); }
  void applyUpdateEnded(const update::Manifest& m);
  // Waits for a request, a tick or stop: true when a request came.
  bool waitForRequestOrTick(base::SteadyTime& nextTick);

  datafolders::DataFolders* const folders_;
  const env::Environment e_;
  const update::Channel channel_;
  Dependencies d_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  api::Context ctx_;        // ended by stop()
  api::Context::Cancel cancel_;
};

// None when the environment has no update channel, the program's own
// version doesn't parse, or no data folders are held.
std::unique_ptr<Updater> newUpdater(datafolders::DataFolders* folders, const env::Environment& e,
                                    Dependencies deps = {});

// Everything in the update root but "failed" goes; errors are ignored.
void removeLeftovers(const std::string& root);
// The name of the first subfolder (in name order) that a running process
// other than this one has its program directly in; "" when none.
std::string applyingUpdate(const std::string& root, platform::processes::Processes& processes,
                           pid_t self);
// Unpacks the archive into `destination` and checks every program's signature.
base::Error stageRelease(const std::string& archive, const std::string& destination, std::string_view folderName,
                         const update::VerifyOperation& verify, const update::Trust& trust);

}  // namespace autoupdate
