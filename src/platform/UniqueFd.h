// Owns one descriptor and closes it when it goes, on every path out.
#pragma once

#include <unistd.h>

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  ~TUniqueFd() { Close(); }
  TUniqueFd(TUniqueFd&& other) noexcept : fd_(other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and gives close()'s result, which can report a write that failed late (NFS,
  // quota); 0 when nothing was open. Never retried: on Linux the descriptor is gone even when
  // close reports EINTR, and a retry could close one that another part has just been given.
  int Close() { return fd_ >= 0 ? ::close(Release()) : 0; }

 private:
  int fd_ = -1;
};
