#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <optional>
#include <utility>

namespace service {

// A child of the helper: its ID and, once collected, its wait status. It is
// signalled only until it has been collected, so a reused ID is never hit,
// and dropping one that has not been collected kills and collects it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), wait_status_(std::exchange(other.wait_status_, {})) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_and_wait();
      pid_ = std::exchange(other.pid_, -1);
      wait_status_ = std::exchange(other.wait_status_, {});
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_wait(); }

  pid_t id() const { return pid_; }
  std::optional<int> wait_status() const { return wait_status_; }

  // Asks without blocking whether the child has exited, and collects it if so.
  Result<bool> try_wait();
  // Blocks until the child ends; its wait status.
  Result<int> wait();
  // True when the signal was sent; never once the child is collected.
  bool send_signal(int signal) const;
  // SIGKILL, then wait; nothing is reported.
  void kill_and_wait();

 private:
  bool collected_or_gone() const { return pid_ <= 0 || wait_status_.has_value(); }

  pid_t pid_;
  std::optional<int> wait_status_;
};

}  // namespace service
