/*
 * Runs a program found through PATH with posix_spawnp and returns its wait status, plus its
 * standard output when that is captured. The child's streams are inherited, sent to /dev/null, or
 * captured through pipes. SpawnSetup owns the spawn's file actions and attributes for the length
 * of one run_child call. run_child keeps only the first failing setup code and spawns only if no
 * setup call failed. When capturing, it closes its own pipe write ends after the spawn and drains
 * both pipes before it waits on the child.
 */
#include "service/linux/child_command.hpp"

#include "common/child_process.hpp"
#include "common/pipe.hpp"
#include "common/read_some.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace service::linux {

namespace {

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  // The actions are initialised first; if the attributes then fail, the actions are destroyed here
  // and init_error_ stays nonzero, so the destructor touches neither.
  SpawnSetup() {
    init_error_ = ::posix_spawn_file_actions_init(&actions_);
    if (init_error_ == 0) {
      init_error_ = ::posix_spawnattr_init(&attributes_);
      if (init_error_ != 0)
        ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  ~SpawnSetup() {
    if (init_error_ == 0) {
      ::posix_spawnattr_destroy(&attributes_);
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int init_error() const { return init_error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  int init_error_ = 0;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Reads both pipes to their ends at once, so a child that fills one while
// we wait on the other cannot stall. Only the output is kept.
Result<void> read_both_to_end(UniqueFd output, UniqueFd error, std::string& kept) {
  // poll ignores entries whose fd is negative, so setting an entry's fd to -1 stops watching that
  // pipe, and the loop ends when both are -1. The descriptors themselves stay owned by the
  // UniqueFd arguments until the function returns.
  std::array<pollfd, 2> watched{{{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}}};
  std::array<char, 4096> buffer;
  while (watched[0].fd >= 0 || watched[1].fd >= 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return Error::last_os();
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // A hang-up shows up in revents as well, and the read that follows returns 0 at the end of
      // the stream.
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      auto count = read_some(watched[i].fd, buffer);
      if (!count)
        return count.error();
      // The error pipe is read only so the child never blocks on it; its bytes are dropped.
      if (*count == 0)
        watched[i].fd = -1;
      else if (i == 0)
        kept.append(buffer.data(), *count);
    }
  }
  return {};
}

}  // namespace

// A child killed by a signal is not WIFEXITED, so this returns false whatever its status byte.
bool exited_with_zero(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ChildExit> run_child(const std::vector<std::string>& argv, ChildStreams streams) {
  // posix_spawnp needs a null-terminated array of char*; these point into argv's strings, so argv
  // must outlive the spawn.
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (setup.init_error() != 0)
    return Error::from_os(setup.init_error());

  Pipe output;
  Pipe error;
  // step records only the first nonzero code, so later setup calls still run but the earliest
  // failure is the one reported.
  int failed = 0;
  const auto step = [&failed](int code) {
    if (failed == 0)
      failed = code;
  };
  switch (streams) {
    case ChildStreams::Inherit:
      break;
    case ChildStreams::DiscardOutput:
      // File actions run in the child in order: fd 1 is opened on /dev/null first, then copied
      // onto fd 2, so both streams are discarded.
      step(::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0));
      step(::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2));
      break;
    case ChildStreams::CaptureOutput:
      if (auto made = Pipe::open(); made)
        output = std::move(*made);
      else
        return made.error();
      if (auto made = Pipe::open(); made)
        error = std::move(*made);
      else
        return made.error();
      // Standard input comes from /dev/null, and the pipes' write ends become fds 1 and 2.
      step(::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0));
      step(::posix_spawn_file_actions_adddup2(setup.actions(), output.write_end.get(), 1));
      step(::posix_spawn_file_actions_adddup2(setup.actions(), error.write_end.get(), 2));
      break;
  }
  // The helper ignores SIGPIPE for itself; its children get the usual
  // disposition and an empty signal mask.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  step(::posix_spawnattr_setsigmask(setup.attributes(), &empty));
  step(::posix_spawnattr_setsigdefault(setup.attributes(), &defaults));
  // Without these flags, the mask and default-signal sets above are ignored.
  step(::posix_spawnattr_setflags(setup.attributes(),
                                  POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (failed != 0)
    return Error::from_os(failed);

  // posix_spawnp reports a failed exec (a missing program, for one) as its
  // result, so the caller sees the real errno.
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  if (spawned != 0)
    return Error::from_os(spawned);
  ChildProcess child(pid);
  // The parent's write ends must be closed, or its own copies would keep the pipes open and the
  // reads would never reach end of file.
  output.write_end.reset();
  error.write_end.reset();

  ChildExit exit;
  // Output is drained before waiting, so a child blocked on a full pipe can still finish.
  if (streams == ChildStreams::CaptureOutput) {
    if (auto read =
            read_both_to_end(std::move(output.read_end), std::move(error.read_end), exit.output);
        !read)
      return read.error();
  }
  auto status = child.wait();
  if (!status)
    return status.error();
  exit.wait_status = *status;
  return exit;
}

}  // namespace service::linux
