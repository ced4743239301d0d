/*
 * Exercises release_managed_core on the process-wide MANAGED_CORE record with real forked
 * children: one that exits on SIGTERM, one that ignores it, a zombie, and a process that is not a
 * child of the test at all. timed_release measures each release while holding the registry lock,
 * so the tests can bound how long SIGTERM is waited on before a kill. A non-blocking pipe carries
 * a "T" from the child's handler as proof that SIGTERM ended it. TearDown kills and clears any
 * leftover record so the tests stay independent.
 */
#include "service/hub/core_registry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace service::hub {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

enum class OnTerm { ReportAndExit, Ignore };

// A real child. On SIGTERM it writes "T" to `report` before it exits, so a
// test can tell SIGTERM ended it; everything after fork is async-signal-safe.
int g_report_fd = -1;
// Runs inside the child's signal handler; _exit also skips atexit handlers and the stream flushing
// the child inherited from the test process.
void report_and_exit(int) {
  [[maybe_unused]] auto n = ::write(g_report_fd, "T", 1);
  ::_exit(0);
}

// Returns once the child has set up its SIGTERM behaviour.
pid_t start_child(OnTerm behaviour, int report_fd) {
  int ready[2];
  // The ready pipe is a handshake: without it the parent could send SIGTERM before the child sets
  // its disposition, and the default action would end the child without a report.
  if (::pipe2(ready, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    g_report_fd = report_fd;
    ::signal(SIGTERM, behaviour == OnTerm::Ignore ? SIG_IGN : report_and_exit);
    [[maybe_unused]] auto n = ::write(ready[1], "R", 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child writes "R", or until its end closes because the child died, so the
  // handler is in place once this returns.
  [[maybe_unused]] auto n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  return pid;
}

constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class Registry : public ::testing::Test {
 protected:
  // O_NONBLOCK makes saw_sigterm return false at once when no byte was written, instead of
  // hanging.
  void SetUp() override { ASSERT_EQ(::pipe2(report_, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    // Cleanup locks through lock_surviving_poison so it still runs when an earlier failing test
    // left the mutex poisoned.
    auto registry = lock_surviving_poison(MANAGED_CORE());
    if (*registry) {
      (*registry)->process.kill_and_wait();
      registry->reset();
    }
    ::close(report_[0]);
    ::close(report_[1]);
  }

  void register_core(pid_t pid) {
    lock_surviving_poison(MANAGED_CORE())->emplace(ManagedCore{kSession, ChildProcess(pid)});
  }

  // The lock is taken before the clock starts, so the measured time covers only the release
  // itself.
  std::chrono::milliseconds timed_release(Result<void>& outcome) {
    auto registry = lock_surviving_poison(MANAGED_CORE());
    const auto start = steady_clock::now();
    outcome = release_managed_core(*registry);
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
  }

  bool saw_sigterm() {
    char byte = 0;
    // An empty pipe makes read return -1 (EAGAIN), and any byte other than "T" also counts as no
    // SIGTERM.
    return ::read(report_[0], &byte, 1) == 1 && byte == 'T';
  }

  int report_[2] = {-1, -1};
};

TEST_F(Registry, EmptyReleaseSucceedsAtOnce) {
  Result<void> outcome;
  EXPECT_LT(timed_release(outcome), 50ms);
  EXPECT_TRUE(outcome);
}

TEST_F(Registry, CoreThatExitsOnSigtermIsNeverKilled) {
  register_core(start_child(OnTerm::ReportAndExit, report_[1]));
  Result<void> outcome;
  // 2s is below the 3s kill deadline, so a pass shows that the child's own exit on SIGTERM was
  // noticed.
  EXPECT_LT(timed_release(outcome), 2s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(saw_sigterm());
  EXPECT_FALSE(lock_surviving_poison(MANAGED_CORE())->has_value());
}

TEST_F(Registry, CoreThatIgnoresSigtermIsKilledAfterThreeSeconds) {
  register_core(start_child(OnTerm::Ignore, report_[1]));
  Result<void> outcome;
  const auto took = timed_release(outcome);
  ASSERT_TRUE(outcome);
  // The lower bound shows the full 3s grace passed before the kill; the upper bound leaves room
  // for scheduling.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(lock_surviving_poison(MANAGED_CORE())->has_value());
}

TEST_F(Registry, DeadButUncollectedCoreIsCollectedWithoutWaiting) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    ::_exit(7);
  // Still a zombie: nothing collects it but the registry.
  siginfo_t info{};
  // WNOWAIT observes the exit without reaping it, so the child stays a zombie for the registry to
  // collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  register_core(pid);
  Result<void> outcome;
  // A zombie already has an exit status, so the release should finish without the grace period.
  EXPECT_LT(timed_release(outcome), 100ms);
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(lock_surviving_poison(MANAGED_CORE())->has_value());
}

TEST_F(Registry, FailedExitQueryKeepsTheRecord) {
  // A process that is not our child: the exit query fails with ECHILD.
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  // The middle process forks the grandchild and exits, so the grandchild is not a child of this
  // process and waiting on it fails with ECHILD.
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;)
        ::pause();
    }
    [[maybe_unused]] auto n = ::write(pid_pipe[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  pid_t grandchild = -1;
  ASSERT_EQ(::read(pid_pipe[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::waitpid(middle, nullptr, 0);
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);

  register_core(grandchild);
  Result<void> outcome;
  timed_release(outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "No child processes (os error 10)");
  auto registry = lock_surviving_poison(MANAGED_CORE());
  // After a failed query the record stays; the test kills the grandchild and clears the record
  // itself so that TearDown does not wait on a process it cannot reap.
  ASSERT_TRUE(registry->has_value());
  ::kill(grandchild, SIGKILL);
  registry->reset();
}

TEST(WaitForExit, PollsUntilTheCoreExitsAndKeepsItsStatus) {
  ManagedCore core{kSession, ChildProcess(start_child(OnTerm::Ignore, -1))};
  // The child ignores SIGTERM and keeps pausing, so after 60ms the poll reports NotExited rather
  // than an error.
  auto running = core.wait_for_exit(60ms);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, CoreExit::NotExited);
  ASSERT_TRUE(core.process.send_signal(SIGKILL));
  auto exited = core.wait_for_exit(3s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, CoreExit::Exited);
  ASSERT_TRUE(core.process.wait_status());
  // The status collected while polling is kept, so the signal that ended the child can still be
  // read afterwards.
  EXPECT_EQ(WTERMSIG(*core.process.wait_status()), SIGKILL);
}

}  // namespace
}  // namespace service::hub
