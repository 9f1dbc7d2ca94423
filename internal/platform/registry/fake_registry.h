// An in-memory registry; keys under a denied prefix answer ErrAccessDenied.
#pragma once

#include <mutex>
#include <set>

#include "internal/platform/registry/hive.h"

namespace platform::registry {

class FakeRegistry final : public Registry {
 public:
  // Every operation on `key` or a key under it is refused.
  void DenyAccess(Hive hive, std::string_view key) {
    std::lock_guard lock(mu_);
    // Stored folded, the same form in which denied() compares, so the spelling of the key's case
    // doesn't matter.
    denied_.insert({hive, foldKey(key)});
  }

  base::Error SetString(Hive hive, std::string_view key, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    // Indexing creates an empty hive on first use, so no setup is needed. The unused number stays
    // 0 for a string.
    return HiveOps::SetValue(hives_[hive], key, name, Value{Value::Kind::kString, std::string(data), 0});
  }
  base::Error SetDword(Hive hive, std::string_view key, std::string_view name, uint32_t data) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    return HiveOps::SetValue(hives_[hive], key, name, Value{Value::Kind::kDword, "", data});
  }
  base::Error SetQword(Hive hive, std::string_view key, std::string_view name, uint64_t data) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    return HiveOps::SetValue(hives_[hive], key, name, Value{Value::Kind::kQword, "", data});
  }
  base::Result<uint64_t> GetInteger(Hive hive, std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    ASSIGN_OR_RETURN(Value v, HiveOps::GetValue(hives_[hive], key, name));
    // Accepts both integer kinds, unlike GetDword, which answers ErrWrongType for a QWORD even
    // when its number would fit in 32 bits.
    return IntegerOf(v);
  }
  base::Result<std::string> GetString(Hive hive, std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    ASSIGN_OR_RETURN(Value v, HiveOps::GetValue(hives_[hive], key, name));
    if (v.kind != Value::Kind::kString) return ErrWrongType;
    return v.text;
  }
  base::Result<uint32_t> GetDword(Hive hive, std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    ASSIGN_OR_RETURN(Value v, HiveOps::GetValue(hives_[hive], key, name));
    if (v.kind != Value::Kind::kDword) return ErrWrongType;
    // Loses nothing: a DWORD's number comes from the uint32_t given to SetDword.
    return static_cast<uint32_t>(v.number);
  }
  base::Error DeleteValue(Hive hive, std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (denied(hive, key)) return ErrAccessDenied;
    return HiveOps::DeleteValue(hives_[hive], key, name);
  }
  base::Error DeleteTree(Hive hive, std::string_view key) override {
    std::lock_guard lock(mu_);
    // Checks the root of the tree only. With "a\b" denied, deleting "a\b\c" is refused, while
    // deleting "a" passes this check.
    if (denied(hive, key)) return ErrAccessDenied;
    return HiveOps::DeleteTree(hives_[hive], key);
  }

 private:
  // Call with mu_ held: it reads denied_ without locking, and the mutex isn't recursive, so taking
  // it here again would be an error.
  bool denied(Hive hive, std::string_view key) const {
    std::string k = foldKey(key);
    for (const auto& [h, prefix] : denied_) {
      // The added backslash keeps the match on whole key names: a denied "software\acme" covers
      // "software\acme\x" but not "software\acmeold". rfind from position 0 is a test for the
      // start of the string.
      if (h == hive && (k == prefix || k.rfind(prefix + "\\", 0) == 0)) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::map<Hive, HiveData> hives_;                   // guarded by mu_
  std::set<std::pair<Hive, std::string>> denied_;    // guarded by mu_
};

}  // namespace platform::registry
