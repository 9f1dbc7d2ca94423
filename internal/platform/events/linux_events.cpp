/*
 * Builds events on named semaphores, where a count above 0 means set. Create and Open both turn
 * the event name into a system name with SemaphoreName, add a suffix for the reset kind and wrap
 * the semaphore in a SemEvent. Only the object from Create removes the name when it is destroyed.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/platform/events/events.h"

namespace platform::events {

const base::Error ErrNotFound = base::Error::New("the event doesn't exist");

namespace {

// Under NAME_MAX with the "sem." prefix the system adds.
constexpr size_t kMaxNameBytes = 240;

// Reads errno, so it must be called before anything else can change it.
base::Error sysError(const std::string& what) { return base::Error::New(what + ": " + std::strerror(errno)); }

class SemEvent final : public Event {
 public:
  SemEvent(sem_t* sem, std::string name, bool manualReset, bool owner)
      : sem_(sem), name_(std::move(name)), manualReset_(manualReset), owner_(owner) {}
  // Unlinking removes just the name; processes that already have the semaphore open can go on
  // using it.
  ~SemEvent() override {
    sem_close(sem_);
    if (owner_) sem_unlink(name_.c_str());
  }

  base::Error Set() override {
    int value = 0;
    if (sem_getvalue(sem_, &value) != 0) return sysError("set the event");
    // Already set: another post would let one more wait through on an auto-reset event.
    if (value > 0) return {};
    if (sem_post(sem_) != 0) return sysError("set the event");
    return {};
  }

  base::Result<bool> Wait(std::chrono::milliseconds timeout) override {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A negative timeout becomes a poll.
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000;
    // tv_nsec must stay below one second. With 1500 ms added to 0.7 s it reaches 1200000000, which
    // becomes one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    int rc;
    do {
      // The deadline is absolute, so a retry after a signal doesn't lengthen the wait, and the
      // monotonic clock ignores changes to the system time.
      rc = sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == ETIMEDOUT) return false;
      return sysError("wait for the event");
    }
    // The wait took the count down to 0; a manual-reset event puts it back for the next waiter.
    if (manualReset_ && sem_post(sem_) != 0) return sysError("wait for the event");
    return true;
  }

 private:
  sem_t* sem_;
  const std::string name_;
  const bool manualReset_;
  const bool owner_;
};

// The reset kind travels in the name's suffix, so an opener
// learns it without a side channel.
std::string withKind(const std::string& name, bool manualReset) { return name + (manualReset ? ".m" : ".a"); }

class LinuxEvents final : public Events {
 public:
  base::Result<std::unique_ptr<Event>> Create(std::string_view name, bool manualReset) override {
    ASSIGN_OR_RETURN(std::string sys, SemaphoreName(name));
    std::string full = withKind(sys, manualReset);
    // O_EXCL refuses a semaphore that already exists instead of sharing it. The event starts
    // unset, and only the same user can open it.
    sem_t* sem = sem_open(full.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) return sysError("create event " + std::string(name));
    return std::unique_ptr<Event>(new SemEvent(sem, full, manualReset, true));
  }

  base::Result<std::unique_ptr<Event>> Open(std::string_view name) override {
    ASSIGN_OR_RETURN(std::string sys, SemaphoreName(name));
    // Tries the manual-reset name, then the auto-reset one. Only a missing name moves on; other
    // errors, such as a denied access, are returned at once.
    for (bool manual : {true, false}) {
      std::string full = withKind(sys, manual);
      sem_t* sem = sem_open(full.c_str(), 0);
      if (sem != SEM_FAILED) return std::unique_ptr<Event>(new SemEvent(sem, full, manual, false));
      if (errno != ENOENT) return sysError("open event " + std::string(name));
    }
    return ErrNotFound;
  }
};

}  // namespace

base::Result<std::string> SemaphoreName(std::string_view name) {
  std::string out = "/tavilo-ev.";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // The percent sign and the dot are escaped too, so different names can't meet and the kind
      // suffix stays unambiguous.
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  if (name.empty() || out.size() > kMaxNameBytes) return base::Error::New("the event name is empty or too long");
  return out;
}

Events& Default() {
  static LinuxEvents events;
  return events;
}

}  // namespace platform::events
