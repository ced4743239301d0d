/*
 * Checks, as root, that spawn_core runs the Core from file and directory handles opened
 * beforehand, not from paths looked up at launch. The test opens the binary and a fresh temporary
 * directory, then renames the directory away, so both stored paths name nothing. It then spawns
 * the Core and inspects the child: its first stderr line, its /proc working directory and its
 * argument vector. SIGTERM must then end the child with exit status 0.
 */
#include "service/hub/core_launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace service::hub {
namespace {

namespace fs = std::filesystem;

// The first line the Core writes to its standard error.
std::string first_line(int fd) {
  std::string line;
  char byte = 0;
  // Reads one byte at a time so nothing after the newline is consumed; stops at end of file or on
  // error as well, returning whatever was read so far.
  while (::read(fd, &byte, 1) == 1 && byte != '\n')
    line += byte;
  return line;
}

// The launch must act on the handles that were checked: here the paths name
// nothing any more by the time of the launch.
TEST(CoreLaunch, ExecutesTheVerifiedHandlesWhateverThePathsNameNow) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the Core's IDs can only be set as root";
  std::string directory = (fs::temp_directory_path() / "core-launch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd file(::open(KORVANE_CORE_PATH, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder && file);
  const std::string moved = directory + ".moved";
  // From here core.path and core.directory name a path that no longer exists, so any launch that
  // resolved them by name would fail.
  ASSERT_EQ(::rename(directory.c_str(), moved.c_str()), 0);
  const VerifiedCore core{directory + "/KorvaneVeskCore", directory, std::move(file),
                          std::move(folder)};

  auto spawned = spawn_core(core, "/nonexistent/core.sock", CoreOwnerStep{0, 0});
  ASSERT_TRUE(spawned) << spawned.error().message();
  const pid_t pid = spawned->process.id();
  EXPECT_EQ(first_line(spawned->stderr_read_end.get()),
            "KorvaneVeskCore serving /nonexistent/core.sock");
  // The child's working directory comes from the held directory handle, so /proc resolves it to
  // the renamed location.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), moved);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  // cmdline holds each argv entry followed by a NUL: argv[0] is the stale path string and the
  // single argument is the socket address.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cmdline), {}),
            core.path + '\0' + "/nonexistent/core.sock" + '\0');
  ASSERT_TRUE(spawned->process.send_signal(SIGTERM));
  auto status = spawned->process.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::rmdir(moved.c_str());
}

}  // namespace
}  // namespace service::hub
