// Test fixtures of the owner bridge: a scriptable owner's session, an
// environment whose folders are a temporary folder, and a running helper.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/env/env.h"
#include "internal/agent/userdata_helper.h"
#include "internal/agent/userdata_owner_host.h"

namespace agent {

class FakeOwnerHost final : public OwnerHost {
 public:
  bool Available() override { return !locked; }
  std::optional<std::string> Clipboard() override {
    std::lock_guard l(mu);
    return text;
  }
  std::optional<desktop::ClipboardItem> ClipboardData() override {
    std::lock_guard l(mu);
    if (item) return item;
    if (text) return desktop::ClipboardItem{"text/plain", std::vector<uint8_t>(text->begin(), text->end())};
    return std::nullopt;
  }
  uint64_t ClipboardSerial() override { return serial; }
  base::Error SetClipboard(std::string_view t) override {
    std::lock_guard l(mu);
    sets++;
    text = std::string(t);
    item.reset();
    return {};
  }
  base::Error SetClipboardData(std::string_view mime, std::span<const uint8_t> data) override {
    std::lock_guard l(mu);
    sets++;
    item = desktop::ClipboardItem{std::string(mime), std::vector<uint8_t>(data.begin(), data.end())};
    return {};
  }

  std::atomic<bool> locked{false};
  std::atomic<uint64_t> serial{7};
  std::mutex mu;
  std::optional<std::string> text;            // guarded by mu
  std::optional<desktop::ClipboardItem> item;  // guarded by mu
  int sets = 0;                                // guarded by mu
};

// LOCALAPPDATA in a temporary folder, so the runtime folder is the test's.
class OwnerEnvironment {
 public:
  OwnerEnvironment() {
    vars.Set("LOCALAPPDATA", dir.Path("local"));
    vars.Set("ProgramData", dir.Path("programdata"));
    vars.Unset("TAVILO_SYSTEM");
    e = env::Select("local");
  }
  std::string runtime() const { return e.RuntimeDir(); }
  std::string endpointPath() const { return base::JoinPath({runtime(), "owner.endpoint"}); }
  std::string tokenPath() const { return base::JoinPath({runtime(), "owner.token"}); }

  base::TempDir dir;
  base::ScopedEnv vars;
  env::Environment e;
};

// Options of a helper that keeps its switch and downloads in the test's folder.
inline HelperOptions testHelperOptions(const OwnerEnvironment& oe) {
  HelperOptions o;
  o.environment = oe.e;
  o.consoleSwitch = oe.dir.Path("owner-config/owner-consoles.json");
  o.downloads = oe.dir.Path("Downloads");
  return o;
}

}  // namespace agent
