// The service tray process: the broker's control socket behind the tray's
// request and watch operations, and the owner helper.
#include <sys/socket.h>
#include <unistd.h>

#include <stop_token>

#include "cmd/tavilo/handover.h"
#include "internal/agent/control.h"
#include "internal/agent/service_tray.h"
#include "internal/agent/sysops.h"
#include "internal/agent/tray_icons.h"
#include "internal/base/log.h"
#include "internal/agent/userdata_helper.h"
#include "internal/platform/tray/tray.h"

namespace cli {

namespace {

// The broker reaches the owner's clipboard, files and consoles through it;
// it starts only for the installed owner.
base::Result<std::function<void()>> startOwnerDataHelper(const env::Environment& e) {
  agent::HelperOptions o;
  o.environment = e;
  o.downloads = agent::DownloadsDirectory().first;
  o.pickFile = [](std::stop_token cancel) { return agent::PickFile(cancel); };
  o.pickFiles = [](bool folder, std::stop_token cancel) { return agent::PickDesktopFiles(folder, cancel); };
  return agent::StartOwnerDataHelper(std::move(o));
}

}  // namespace

agent::ControlReply ServiceTrayRequest(const std::vector<std::string>& paths, const base::Json& request,
                                       std::chrono::milliseconds deadline) {
  base::Result<agent::Request> req = agent::RequestFromJson(base::DumpCompact(request));
  if (!req.ok()) return {true, req.error().Text()};
  // An empty failure text marks a broker that did not answer; a refusal
  // always carries its text.
  agent::AppReply r = agent::requestApp(paths, "", *req, deadline);
  return {r.OK || !r.Error.empty(), r.Error};
}

agent::WatchEnd ServiceTrayWatch(const std::vector<std::string>& paths,
                                 const std::function<void(const agent::Status&)>& onStatus, std::stop_token stop) {
  base::Result<int> fd = agent::Dial(paths);
  if (!fd.ok()) return agent::WatchEnd::kDialFailed;
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{*fd};
  if (agent::writeAll(*fd, "{\"command\":\"watch\"}\n")) return agent::WatchEnd::kWriteFailed;
  // Stopping wakes the blocked read.
  std::stop_callback wake(stop, [fd = *fd] { shutdown(fd, SHUT_RDWR); });
  // A line past the longest status ends the connection like any unreadable
  // answer: the tray never holds more than that.
  agent::LineReader lines(*fd, agent::kMaxResponseLine);
  for (;;) {
    base::Result<std::string> line = lines.Next();
    if (stop.stop_requested()) return agent::WatchEnd::kStopped;
    if (!line.ok()) return agent::WatchEnd::kReadFailed;
    base::Result<agent::Response> resp = agent::ResponseFromJson(*line);
    if (!resp.ok() || !resp->OK) return agent::WatchEnd::kReadFailed;
    if (resp->Status) onStatus(*resp->Status);
  }
}

base::Error RunServiceTray(bool addOnStart, const env::Environment& e,
                           std::unique_ptr<platform::tray::Tray> icon) {
  agent::ServiceTrayOptions o;
  o.displayName = e.AppName;
  o.icons = agent::toneIcons(agent::icon);
  o.addOnStart = addOnStart;
  std::vector<std::string> paths = e.SocketPaths();
  o.request = [paths](const base::Json& req) { return ServiceTrayRequest(paths, req, std::chrono::seconds(20)); };
  o.watchOnce = [paths](const std::function<void(const agent::Status&)>& onStatus, std::stop_token stop) {
    return ServiceTrayWatch(paths, onStatus, stop);
  };
  o.openURL = agent::openURL;
  o.startOwnerHelper = [e]() -> std::function<void()> {
    base::Result<std::function<void()>> stop = startOwnerDataHelper(e);
    return stop.ok() ? *stop : std::function<void()>();
  };
  if (!icon) icon = platform::tray::NewTray(e.dir + "-tray");
  agent::ServiceTray tray(std::move(icon), std::move(o));
  return tray.Run();
}

}  // namespace cli
