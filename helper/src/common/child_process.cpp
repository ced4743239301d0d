/*
 * Collects the child's wait status at most once and keeps it in wait_status_. After that, try_wait
 * and wait return the kept status, and send_signal and kill_and_wait leave the ID alone.
 */
#include "common/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace service {

Result<bool> ChildProcess::try_wait() {
  if (wait_status_)
    return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which becomes false.
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result < 0)
    return Error::last_os();
  if (result == 0)
    return false;
  wait_status_ = status;
  return true;
}

Result<int> ChildProcess::wait() {
  if (wait_status_)
    return *wait_status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR)
      continue;
    const int code = errno;
    // Not ours to wait for (any more): never signal that ID again.
    pid_ = -1;
    return Error::from_os(code);
  }
  wait_status_ = status;
  return status;
}

bool ChildProcess::send_signal(int signal) const {
  return !collected_or_gone() && ::kill(pid_, signal) == 0;
}

void ChildProcess::kill_and_wait() {
  if (collected_or_gone())
    return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

}  // namespace service
