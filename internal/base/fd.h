// An owned file descriptor, closed with the object.
//
//   base::Fd f(open(path, O_RDONLY | O_CLOEXEC));
//   if (!f) return base::Errorf("open %s: %s", path, std::strerror(errno));
//   read(f.get(), buf, n);
#pragma once

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now (close's own result is lost: use Close where it matters).
  void reset();
  // Closes now and gives close's result (0, or -1 with errno), for files
  // whose data is only safe once close succeeded.
  int Close();
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

}  // namespace base
