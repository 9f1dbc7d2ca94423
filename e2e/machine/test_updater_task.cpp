// The host service's updater task for the update test's own builds of the
// agent: its Start stands in for internal/hostservice/updater_task_start.cpp and gives
// the local environment an update channel, trust and HTTPS client read from
// WINDIR/update-host.json, which the test writes into its machine root:
//
//   {"host": "updates.example.test", "port": 4433, "caFile": "/…/ca.pem",
//    "channel": "production", "publicKey": "…", "publisher": "…",
//    "pinnedRoot": "…", "rootPem": "/…/root.pem"}
//
// The product's own builds keep their task, which gives the local
// environment no updater at all.
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/hostservice/updater_task.h"
#include "internal/platform/authenticode/authenticode.h"

namespace hostservice {

namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;

struct TestHost {
  update::Channel channel;
  update::Trust trust;
  std::shared_ptr<api::HttpClient> http;
  std::shared_ptr<platform::authenticode::Verifier> verifier;
};

base::Result<TestHost> readTestHost() {
  const char* windir = std::getenv("WINDIR");
  if (!windir) return base::Error::New("WINDIR is not set");
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(std::string(windir) + "/update-host.json", kMaxSettingsBytes));
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  auto field = [&](const char* key) { return base::GetString(j, key).value_or(""); };
  std::optional<int64_t> port = base::GetInteger(j, "port", 1, 65535);
  if (!port || field("host").empty() || field("publicKey").empty()) {
    return base::Error::New("update-host.json lacks host, port or publicKey");
  }
  ASSIGN_OR_RETURN(std::string rootPem, base::ReadFile(field("rootPem"), kMaxSettingsBytes));
  TestHost h;
  h.channel = {field("channel"), field("publicKey")};
  h.trust = {field("host"), field("publisher"), field("pinnedRoot")};
  h.http = api::NewCurlClient({.timeout = autoupdate::kManifestTimeout,
                               .caFile = field("caFile"),
                               .connectTo = {field("host") + ":443:127.0.0.1:" + std::to_string(*port)}});
  h.verifier = platform::authenticode::NewVerifier(rootPem);
  return h;
}

}  // namespace

std::unique_ptr<UpdaterTask> UpdaterTask::Start(datafolders::DataFolders* folders, const env::Environment& e,
                                                autoupdate::Dependencies deps) {
  auto host = readTestHost();
  if (!host.ok()) {
    base::Logf("update: the test's update host: %v", host.error());
    return nullptr;
  }
  deps.channel = host->channel;
  deps.trust = host->trust;
  deps.manifestHttp = host->http;
  deps.downloadHttp = host->http;
  deps.verify = [v = host->verifier](const std::string& p) { return update::VerifyAuthenticode(p, *v); };
  auto u = autoupdate::newUpdater(folders, e, std::move(deps));
  if (!u) return nullptr;
  return std::make_unique<UpdaterTask>(std::move(u));
}

}  // namespace hostservice
