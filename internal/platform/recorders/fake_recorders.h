// Keeps every call in memory; `failure` makes every call fail.
#pragma once

#include <map>
#include <mutex>

#include "internal/platform/recorders/recorders.h"

namespace platform::recorders {

class FakeRecorders final : public Recorders {
 public:
  // Empty by default, which means success. While set, it is returned before anything is recorded,
  // so failed calls leave no trace below.
  base::Error failure;
  // Keyed by the shortcut's path: creating one again at the same path replaces it.
  std::map<std::string, Shortcut> shortcuts;
  // A plain count, since the broadcast carries no argument to keep.
  int environmentBroadcasts = 0;
  std::vector<std::string> deleteAtReboot;
  // The asUser flag of each successful call, in call order.
  std::vector<bool> sas;

  base::Error CreateShortcut(const Shortcut& s) override {
    if (failure) return failure;
    shortcuts[s.path] = s;
    return {};
  }
  base::Result<Shortcut> ReadShortcut(const std::string& path) override {
    if (failure) return failure;
    auto it = shortcuts.find(path);
    if (it == shortcuts.end()) return base::ErrNotExist;
    return it->second;
  }
  base::Error BroadcastEnvironmentChange() override {
    if (failure) return failure;
    ++environmentBroadcasts;
    return {};
  }
  base::Error DeleteAtReboot(const std::string& path) override {
    if (failure) return failure;
    deleteAtReboot.push_back(path);
    return {};
  }
  base::Error SendSas(bool asUser) override {
    if (failure) return failure;
    sas.push_back(asUser);
    return {};
  }
};

}  // namespace platform::recorders
