/*
 * Keeps each registry hive as one JSON file under the Windows folder. A read loads and parses the
 * whole file and picks one value. A change takes the hive's lock file, loads, applies one
 * operation in memory and writes the whole hive back, so nothing is cached between calls and other
 * processes' changes are seen. Permission failures become ErrAccessDenied, as registry callers
 * expect.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/base/file.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/registry/hive.h"

namespace platform::registry {

namespace {

class FileRegistry final : public Registry {
 public:
  base::Error SetString(Hive hive, std::string_view key, std::string_view name, std::string_view data) override {
    return change(hive, [&](HiveData& h) {
      return HiveOps::SetValue(h, key, name, Value{Value::Kind::kString, std::string(data), 0});
    });
  }
  base::Error SetDword(Hive hive, std::string_view key, std::string_view name, uint32_t data) override {
    return change(hive, [&](HiveData& h) { return HiveOps::SetValue(h, key, name, Value{Value::Kind::kDword, "", data}); });
  }
  base::Error SetQword(Hive hive, std::string_view key, std::string_view name, uint64_t data) override {
    return change(hive, [&](HiveData& h) { return HiveOps::SetValue(h, key, name, Value{Value::Kind::kQword, "", data}); });
  }
  base::Result<uint64_t> GetInteger(Hive hive, std::string_view key, std::string_view name) override {
    ASSIGN_OR_RETURN(Value v, get(hive, key, name));
    return IntegerOf(v);
  }
  base::Result<std::string> GetString(Hive hive, std::string_view key, std::string_view name) override {
    ASSIGN_OR_RETURN(Value v, get(hive, key, name));
    if (v.kind != Value::Kind::kString) return ErrWrongType;
    return v.text;
  }
  base::Result<uint32_t> GetDword(Hive hive, std::string_view key, std::string_view name) override {
    ASSIGN_OR_RETURN(Value v, get(hive, key, name));
    if (v.kind != Value::Kind::kDword) return ErrWrongType;
    return static_cast<uint32_t>(v.number);
  }
  base::Error DeleteValue(Hive hive, std::string_view key, std::string_view name) override {
    return change(hive, [&](HiveData& h) { return HiveOps::DeleteValue(h, key, name); });
  }
  base::Error DeleteTree(Hive hive, std::string_view key) override {
    return change(hive, [&](HiveData& h) { return HiveOps::DeleteTree(h, key); });
  }

 private:
  // The machine hive is one shared file. Any other hive gets a file per effective user, for
  // example "user-1000.json" for user id 1000.
  static base::Result<std::string> pathOf(Hive hive) {
    ASSIGN_OR_RETURN(std::string windows, folders::Default().WindowsDir());
    std::string file = hive == Hive::kLocalMachine ? "SOFTWARE.json" : "user-" + std::to_string(geteuid()) + ".json";
    return base::JoinPath({windows, "System32", "config", file});
  }

  // Holds the hive's lock file for the scope: other processes change the
  // hive one at a time.
  class Lock {
   public:
    explicit Lock(const std::string& path) : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
      if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    // Closing the descriptor gives up the flock, and O_CLOEXEC keeps a program started meanwhile
    // from inheriting it.
    ~Lock() {
      if (fd_ >= 0) close(fd_);
    }
    // Ask right after construction: errno isn't stored, so a later call could replace the reason
    // why the open failed.
    int err() const { return fd_ < 0 ? errno : 0; }

   private:
    int fd_;
  };

  static base::Error mapError(const base::Error& err, int code) {
    if (code == EACCES || code == EPERM) return ErrAccessDenied;
    return err;
  }

  static base::Result<HiveData> load(const std::string& path) {
    auto text = base::ReadFileNoFollow(path, kMaxHiveBytes + 1);
    if (!text.ok()) {
      // A hive that was never written reads as empty, which lets the first change create it.
      if (base::Is(text.error(), base::ErrNotExist)) return HiveData{};
      return mapError(text.error(), errno);
    }
    return ParseHive(*text);
  }

  // Takes no lock, so readers don't wait for a writer; changes arrive through WriteFileAtomic.
  base::Result<Value> get(Hive hive, std::string_view key, std::string_view name) {
    ASSIGN_OR_RETURN(std::string path, pathOf(hive));
    ASSIGN_OR_RETURN(HiveData h, load(path));
    return HiveOps::GetValue(h, key, name);
  }

  base::Error change(Hive hive, const std::function<base::Error(HiveData&)>& op) {
    ASSIGN_OR_RETURN(std::string path, pathOf(hive));
    std::string folder = path.substr(0, path.find_last_of('/'));
    // The lock file lives in this folder too, so the folder has to exist before the lock is
    // opened.
    if (auto err = base::MakeDirs(folder, 0755)) return mapError(err, errno);
    Lock lock(path);
    if (lock.err() != 0) return mapError(base::Error::New(std::strerror(lock.err())), lock.err());
    // Loaded only under the lock. If two processes loaded first and locked later, the second write
    // would drop the first one's change.
    ASSIGN_OR_RETURN(HiveData h, load(path));
    // A failed operation returns before the write, so the file keeps its old contents.
    RETURN_IF_ERROR(op(h));
    // The machine hive is readable by every user, a user's hive by its owner only.
    if (auto err = base::WriteFileAtomic(path, DumpHive(h), hive == Hive::kLocalMachine ? 0644 : 0600)) {
      return mapError(err, errno);
    }
    return {};
  }
};

}  // namespace

Registry& Default() {
  static FileRegistry registry;
  return registry;
}

}  // namespace platform::registry
