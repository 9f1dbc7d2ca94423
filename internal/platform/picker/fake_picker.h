// A Picker that answers from a script, or waits until it is withdrawn.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/platform/picker/picker.h"

namespace platform::picker {

class FakePicker : public Picker {
 public:
  Outcome Files(bool multiple, std::stop_token cancel) override {
    return answer(multiple ? "files" : "file", cancel);
  }
  Outcome Folder(std::stop_token cancel) override { return answer("folder", cancel); }

  // The next dialogs end with this output and error.
  void Answer(std::string output, base::Error error = {}) {
    std::lock_guard l(mu_);
    output_ = std::move(output);
    error_ = std::move(error);
    wait_ = false;
  }
  // The next dialogs stay open until withdrawn.
  void StayOpen() {
    std::lock_guard l(mu_);
    wait_ = true;
  }
  // "file", "files" or "folder" per dialog shown.
  std::vector<std::string> shown() const {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  Outcome answer(const char* kind, std::stop_token cancel) {
    std::unique_lock l(mu_);
    shown_.push_back(kind);
    if (wait_) {
      std::condition_variable_any cv;
      cv.wait(l, cancel, [] { return false; });
      return {true, "", {}};
    }
    return {false, output_, error_};
  }

  mutable std::mutex mu_;
  std::string output_;               // guarded by mu_
  base::Error error_;                // guarded by mu_
  bool wait_ = false;                // guarded by mu_
  std::vector<std::string> shown_;  // guarded by mu_
};

}  // namespace platform::picker
