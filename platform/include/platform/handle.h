#pragma once
// An owned operating-system descriptor. Move-only; closing happens when the
// owner drops it. The platform layer is the only code that looks inside.

#include <utility>

namespace platform {

class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // The raw descriptor, for the platform layer and for libraries that read
  // through a descriptor (the tag reader).
  int fd() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace platform
