/*
 * Integration tests that run a fresh helper service for each test and drive it over HTTP/1.1 and
 * HTTP/2 to check how it launches, verifies, supervises and stops the Core executable. The fixture
 * builds the helper in SetUp, and TearDown checks that no Core it started outlives it. The free
 * functions inspect /proc to find Core processes and read their ids, signal masks, limits and
 * descriptors. Each test creates a CoreControl on a socket path before a /start names that path,
 * then sends the Core commands through it. Many tests make the old Core ignore SIGTERM to exercise
 * the wait of about 3 s before it is killed.
 */
#include "support/h2_frames.hpp"
#include "support/helper_sandbox.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two fixed session IDs of 32 lower-case hex characters; the tests use a changed copy of one to
// get an invalid ID.
const std::string kSessionA = "0123456789abcdef0123456789abcdef";
const std::string kSessionB = "fedcba9876543210fedcba9876543210";

// Returns the value of one "Name:" line in /proc/PID/status with its leading tabs and spaces
// removed, e.g. "State:\tS (sleeping)" gives "S (sleeping)".
std::string proc_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test, and the colon stops "Uid" from matching a longer field
    // name that starts the same way.
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
        value.erase(0, 1);
      return value;
    }
  }
  // An empty string also comes back when the process is gone and the status file cannot be opened.
  return "";
}

// A zombie has exited but has not been reaped yet, so it counts as not running, and so does a pid
// whose /proc entry is gone.
bool is_running(pid_t pid) {
  const std::string state = proc_field(pid, "State");
  return !state.empty() && state[0] != 'Z';
}

// Everything after the first blank line, or the whole response if no header terminator is found.
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? response : response.substr(at + 4);
}

// The first line of the response, e.g. "HTTP/1.1 200 OK", without its CRLF.
std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// sha256sum prints the 64 hex digits before the file name, so only those are kept.
std::string core_digest() {
  const auto outcome = run({"/usr/bin/sha256sum", shipped_core()}, {});
  return outcome.out.substr(0, 64);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Hashes bytes that are no longer on disk by writing them to a temporary file first; the inner
// scope closes the stream so the data is flushed before sha256sum reads it.
std::string core_digest_of(const std::string& bytes) {
  const std::string copy = "/tmp/core-copy";
  {
    std::ofstream out(copy, std::ios::binary);
    out << bytes;
  }
  const auto outcome = run({"/usr/bin/sha256sum", copy}, {});
  ::unlink(copy.c_str());
  return outcome.out.substr(0, 64);
}

// The helper's children running the shipped Core, zombies left out. Other
// test processes may run their own helpers beside this one.
std::vector<pid_t> running_cores(pid_t helper) {
  // Processes are matched by their exe link and their parent pid, so a Core that was reparented
  // after its helper died is no longer found.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries in /proc that are not process ids, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code failure;
    // The error_code form lets processes that vanish during the scan, or whose links cannot be
    // read, be skipped instead of throwing.
    const auto exe = fs::read_symlink(entry.path() / "exe", failure);
    if (!failure && exe == shipped_core() && is_running(std::stoi(name)) &&
        proc_field(std::stoi(name), "PPid") == std::to_string(helper)) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Every running Core of this test process's sandbox, whoever its parent now is.
std::vector<pid_t> cores_in_this_sandbox() {
  // The sandbox is identified by its mount namespace: a process belongs to it when its ns/mnt link
  // reads the same as this process's link.
  std::vector<pid_t> found;
  std::error_code failure;
  const auto own = fs::read_symlink("/proc/self/ns/mnt", failure);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto exe = fs::read_symlink(entry.path() / "exe", failure);
    const auto space = fs::read_symlink(entry.path() / "ns" / "mnt", failure);
    if (!failure && exe == shipped_core() && space == own && is_running(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Polls every 20 ms and gives up only after a check that fails past the deadline, so a condition
// that is already true returns at once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each test gets its own helper, so no Core or registry entry carries over from one test to the
// next.
class Supervision : public ::testing::Test {
 protected:
  // SetUp builds the helper with default options; tests that need other options reset it and
  // emplace a new one.
  void SetUp() override { service_.emplace(); }
  void TearDown() override {
    // The Cores are collected while the helper is still alive, because after it ends they would be
    // reparented and no longer match its pid.
    const pid_t helper = service_->pid();
    const auto cores = running_cores(helper);
    // Destroying the service ends the helper, and every Core it had running must be gone
    // afterwards.
    service_.reset();
    for (pid_t core : cores)
      EXPECT_FALSE(is_running(core)) << "left running: " << core;
  }

  // Starts the Core on a fresh address and waits until it has connected.
  pid_t start(CoreControl& control, const std::string& address, const std::string& session) {
    // The CoreControl must already listen on the address, since /start checks that the address is
    // a socket owned by the owner.
    const std::string response = post("/start", start_body(address, session));
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    EXPECT_TRUE(control.accept_core());
    return started_pid(response);
  }

  // Held in an optional so a test can destroy the default helper and emplace one with its own
  // options.
  std::optional<HelperService> service_;
};

TEST_F(Supervision, CoreRunsWithTheOwnersRealIdsAndNothingInherited) {
  // The control socket is created before the request so the address exists and is a socket when
  // /start checks it.
  CoreControl control("/tmp/KorvaneVeskSocket_1.sock");
  const std::string response =
      post("/start", start_body("/tmp/KorvaneVeskSocket_1.sock", kSessionA));
  const pid_t pid = started_pid(response);
  EXPECT_EQ(body_of(response),
            R"({"sessionId":")" + kSessionA + R"(","pid":)" + std::to_string(pid) + "}");
  ASSERT_TRUE(control.accept_core());
  // The status line lists the real, effective, saved and filesystem ids: only the real id is the
  // owner's 4242, the other three stay 0.
  EXPECT_EQ(proc_field(pid, "Uid"), "4242\t0\t0\t0");
  EXPECT_EQ(proc_field(pid, "Gid"), "4242\t0\t0\t0");
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");
  // Bit SIGPIPE-1 of the hex SigIgn mask (bit 12 for signal 13) must be clear, so the Core does
  // not start with SIGPIPE ignored.
  EXPECT_EQ(std::stoull(proc_field(pid, "SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), kShippedDir);
  std::ifstream cmdline(proc + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  // /proc/PID/cmdline separates and ends each argument with a NUL, so the expected text is the
  // Core path and the address, each followed by one.
  EXPECT_EQ(args, shipped_core() + '\0' + "/tmp/KorvaneVeskSocket_1.sock" + '\0');
  // The Core is expected to report only descriptors 0, 1 and 2 as open when it started.
  EXPECT_EQ(control.query("startup-fds"), "0,1,2");
  // The Core inherits nothing because every descriptor the helper holds is
  // close-on-exec, not only because the child marks them so.
  const std::string helper_fds = "/proc/" + std::to_string(service_->pid()) + "/fdinfo";
  for (const auto& entry : fs::directory_iterator(helper_fds)) {
    // Standard input, output and error are skipped here; only descriptors from 3 up must be
    // close-on-exec.
    if (std::stoi(entry.path().filename()) < 3)
      continue;
    std::ifstream info(entry.path());
    std::string key;
    std::string flags;
    // fdinfo lists "key: value" pairs, and this loop reads pairs until it reaches the "flags:"
    // one.
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:")
      continue;  // closed meanwhile
    // The flags are octal, and 02000000 is the O_CLOEXEC bit in Linux's open flags.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u)
        << "descriptor " << entry.path().filename() << " -> "
        << fs::read_symlink("/proc/" + std::to_string(service_->pid()) + "/fd/" +
                            entry.path().filename().string());
  }

  // A first stop ends the running Core and reports stopped true; the second finds nothing in the
  // registry and gives the notRunning reason.
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            R"({"sessionId":")" + kSessionA + R"(","stopped":true})");
  EXPECT_FALSE(is_running(pid));
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            R"({"sessionId":")" + kSessionA + R"(","stopped":false,"reason":"notRunning"})");
  // Only the Core's own start and stop lines reach the log, with no trailing newline after the
  // last.
  EXPECT_EQ(logs(),
            "KorvaneVeskCore serving /tmp/KorvaneVeskSocket_1.sock\nKorvaneVeskCore stopping");
}

// "Max open files" of /proc/PID/limits: soft and hard.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // Reads one row of /proc/PID/limits, whose first two fields after the 14-character "Max open
  // files" label are the soft and hard limits.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // E.g. "Max open files            1024                 524288               files" yields
      // "1024" and "524288".
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  // Gives two empty strings when the process or the row is not found.
  return {};
}

TEST_F(Supervision, CoreGetsTheHelpersOwnLimitAndNoDescriptorOnAnyKernel) {
  // The helper inherits a descriptor without close-on-exec, a soft limit of
  // 1,024, and a kernel whose close_range(2) does not exist.
  const int inherited = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inherited, 3);
  HelperService::Options options;
  options.spawn.open_file_soft_limit = 1024;
  options.spawn.inherited_fd = inherited;
  options.spawn.without_close_range = true;
  // The default helper from SetUp is replaced so that one starts under these spawn options.
  service_.reset();
  service_.emplace(options);
  ::close(inherited);
  const auto helper_limits = open_file_limits(service_->pid());
  // The helper is expected to raise its own soft limit up to its hard limit.
  EXPECT_EQ(helper_limits.first, helper_limits.second) << "raised to the hard limit";

  CoreControl control("/tmp/KorvaneVeskSocket_21.sock");
  const pid_t core = start(control, "/tmp/KorvaneVeskSocket_21.sock", kSessionA);
  EXPECT_EQ(control.query("startup-fds"), "0,1,2");
  // The Core gets the soft limit the helper started with, 1024, not the raised one, and the same
  // hard limit.
  EXPECT_EQ(open_file_limits(core), std::make_pair(std::string("1024"), helper_limits.second));
}

// Sends POST /start over HTTP/2 on a connection of its own and leaves.
void start_over_http2_and_leave(const std::string& address, const std::string& session) {
  // The connection preface, one HEADERS frame on stream 1 that ends the headers, then a DATA frame
  // that ends the stream with the JSON body; the socket closes without reading a reply.
  const std::string body = start_body(address, session);
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  send_all(fd, h2::preface() +
                   h2::frame(h2::HEADERS, h2::END_HEADERS, 1,
                             h2::request_block(true, "/start",
                                               {{"content-length", std::to_string(body.size())}})) +
                   h2::frame(h2::DATA, h2::END_STREAM, 1, body));
  ::close(fd);
}

TEST_F(Supervision, ShutdownWaitsForStartsWhoseHttp2ClientsLeft) {
  CoreControl first("/tmp/KorvaneVeskSocket_22.sock");
  // The first Core ignores SIGTERM, so any start that replaces it has to wait until it is killed.
  start(first, "/tmp/KorvaneVeskSocket_22.sock", kSessionA);
  ASSERT_TRUE(first.command("ignore-term"));
  // The first start waits 3 s for the old Core, the second waits for it.
  CoreControl second("/tmp/KorvaneVeskSocket_23.sock");
  CoreControl third("/tmp/KorvaneVeskSocket_24.sock");
  start_over_http2_and_leave("/tmp/KorvaneVeskSocket_23.sock", kSessionB);
  // The pauses put the two starts in order and let the helper read both before the SIGTERM.
  std::this_thread::sleep_for(300ms);
  start_over_http2_and_leave("/tmp/KorvaneVeskSocket_24.sock", kSessionA);
  std::this_thread::sleep_for(300ms);
  ::kill(service_->pid(), SIGTERM);
  // The helper must exit with status 0 within 30 s even though both clients are gone and their
  // starts are still in progress.
  const auto status = service_->wait_for(30);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Both starts ran to their end before the stop, and the stop ended the
  // last Core: none outlives the helper.
  EXPECT_TRUE(eventually([] { return cores_in_this_sandbox().empty(); }, 2s));
}

TEST_F(Supervision, PingIsAnsweredWhileHundredsOfStartsWaitForTheRegistry) {
  CoreControl control("/tmp/KorvaneVeskSocket_25.sock");
  // The old Core ignores SIGTERM, so the first of the starts below is held for about 3 s stopping
  // it.
  start(control, "/tmp/KorvaneVeskSocket_25.sock", kSessionA);
  ASSERT_TRUE(control.command("ignore-term"));
  // Every start then stops the old Core (3 s, then SIGKILL) and fails to
  // verify this Core at once, so the queue behind it drains fast.
  const std::string core = shipped_core();
  // The file is removed and created anew, not rewritten in place, because Linux refuses to open a
  // running executable for writing; the running Core keeps its own copy.
  const std::string shipped = read_all(core);
  ::unlink(core.c_str());
  {
    std::ofstream other(core, std::ios::binary);
    other << "not the Core";
  }
  ::chmod(core.c_str(), 0755);

  // More starts than the blocking pool has threads.
  const std::string body = start_body("/tmp/KorvaneVeskSocket_25.sock", kSessionB);
  std::vector<int> starts;
  // 520 connections, each sending a complete HTTP/1.1 /start whose body names session B.
  for (int i = 0; i < 520; ++i) {
    starts.push_back(connect_as(kOwnerUid, kOwnerGid));
    send_all(starts.back(), "POST /start HTTP/1.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Every start has been read (and so handed to the pool) once nothing
  // waits unread on the way to the helper.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(starts.begin(), starts.end(), [](int fd) {
      int unread = 0;
      // SIOCOUTQ reports the bytes this socket has sent that the helper has not yet read; zero on
      // every socket means every request was taken in.
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
  }));
  const std::string pinged =
      exchange("GET /ping?coreSha256=" + core_digest_of(shipped) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(pinged), "HTTP/1.1 200 OK");
  // Before any start could finish: the first of them is still stopping the old Core.
  std::vector<pollfd> answered;
  for (const int fd : starts)
    answered.push_back({fd, POLLIN, 0});
  // A zero timeout makes poll a non-blocking check: no start socket may be readable yet, so the
  // ping came back while every start was still pending.
  EXPECT_EQ(::poll(answered.data(), answered.size(), 0), 0) << "a start answered before the ping";

  for (const int fd : starts) {
    // Each start then fails with 409 because the replaced file does not pass verification.
    EXPECT_EQ(status_line(read_response(fd)), "HTTP/1.1 409 Conflict");
    ::close(fd);
  }
  ::unlink(core.c_str());
  {
    std::ofstream restored(core, std::ios::binary);
    restored << shipped;
  }
  ::chmod(core.c_str(), 0755);
}

TEST_F(Supervision, StandardErrorIsRelayedLineByLineUntilItIsNotUtf8) {
  CoreControl control("/tmp/KorvaneVeskSocket_2.sock");
  start(control, "/tmp/KorvaneVeskSocket_2.sock", kSessionA);
  ASSERT_TRUE(control.command("raw 6f6e650d0a0a74776f0d0d0a"));  // "one\r\n\ntwo\r\r\n"
  // A single line of 70000 bytes, longer than the 65536 bytes the relay puts in one line.
  ASSERT_TRUE(control.command("raw " + std::string(70000 * 2, '6') + "0a"));  // 70000 "f"
  ASSERT_TRUE(control.command("say after"));
  // This line is not valid UTF-8, so the relay stops here and neither it nor anything after it
  // appears in the log.
  ASSERT_TRUE(control.command("raw 62616466ff0a"));  // "badf\xFF\n"
  control.command("exit 1");
  ASSERT_TRUE(eventually([] { return logs().ends_with("Core exited on its own: exit status: 1"); }))
      << logs();
  std::vector<std::string> lines;
  std::istringstream text(logs());
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  // One trailing CR is dropped before each LF, so "two\r\r\n" keeps one CR, and the 70000-byte
  // line is split into 65536 and 70000 - 65536 = 4464 bytes.
  const std::vector<std::string> expected = {
      "KorvaneVeskCore serving /tmp/KorvaneVeskSocket_2.sock",
      "one",
      "",
      "two\r",
      std::string(65536, 'f'),
      std::string(70000 - 65536, 'f'),
      "after",
      "Core exited on its own: exit status: 1"};
  // The line contents are compared one at a time so a failure prints a size rather than a
  // 65536-byte string.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] == expected[i]) << i << ": " << lines[i].size() << " bytes";
  }

  // The Core has already exited on its own, so the registry no longer counts it as running.
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            R"({"sessionId":")" + kSessionA + R"(","stopped":false,"reason":"notRunning"})");
}

TEST_F(Supervision, StartStopsTheRunningCoreFirstAndKillsOneThatIgnoresSigterm) {
  CoreControl first("/tmp/KorvaneVeskSocket_3.sock");
  const pid_t old_core = start(first, "/tmp/KorvaneVeskSocket_3.sock", kSessionA);
  ASSERT_TRUE(first.command("ignore-term"));
  CoreControl second("/tmp/KorvaneVeskSocket_4.sock");
  // The old Core ignores SIGTERM, so the new start must wait at least 3 s before it is killed, and
  // should not take 4.5 s.
  const auto began = std::chrono::steady_clock::now();
  const pid_t new_core = start(second, "/tmp/KorvaneVeskSocket_4.sock", kSessionB);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(is_running(old_core));
  EXPECT_TRUE(is_running(new_core));
  // The registry now holds session B, so a stop for session A conflicts and leaves B's Core
  // running.
  EXPECT_EQ(status_line(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            "HTTP/1.1 409 Conflict");
  EXPECT_TRUE(is_running(new_core));
  // The same session again restarts its Core.
  CoreControl third("/tmp/KorvaneVeskSocket_5.sock");
  // A start for the session that is already running replaces its Core with a new process instead
  // of keeping the old one.
  const pid_t restarted = start(third, "/tmp/KorvaneVeskSocket_5.sock", kSessionB);
  EXPECT_NE(restarted, new_core);
  EXPECT_FALSE(is_running(new_core));
  // Exactly one Core remains among the helper's children, the restarted one.
  EXPECT_EQ(running_cores(service_->pid()), std::vector<pid_t>{restarted});
}

TEST_F(Supervision, BadStartRequestsLeaveTheRunningCoreAlone) {
  CoreControl control("/tmp/KorvaneVeskSocket_6.sock");
  const pid_t core = start(control, "/tmp/KorvaneVeskSocket_6.sock", kSessionA);
  CoreControl foreign("/tmp/KorvaneVeskSocket_7.sock");
  // The socket at _7 is given to root, so it exists but is not owned by the owner.
  ASSERT_EQ(::chown("/tmp/KorvaneVeskSocket_7.sock", 0, 0), 0);
  // _8 is a symlink to the owner's socket, which must also be refused.
  ASSERT_EQ(::symlink("/tmp/KorvaneVeskSocket_6.sock", "/tmp/KorvaneVeskSocket_8.sock"), 0);
  ::close(::open("/tmp/KorvaneVeskSocket_9.sock", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(::chown("/tmp/KorvaneVeskSocket_9.sock", kOwnerUid, kOwnerGid), 0);
  const std::string not_owned = "Core address is not a socket owned by the Helper owner";
  struct Case {
    std::string address;
    std::string session;
    std::string message;
  };
  // An address with no number and one outside /tmp are invalid; a session ID with upper-case hex
  // or only 31 characters is invalid; the last address does not exist.
  const Case cases[] = {
      {"/tmp/KorvaneVeskSocket_.sock", kSessionA, "invalid Core address"},
      {"/var/tmp/KorvaneVeskSocket_1.sock", kSessionA, "invalid Core address"},
      {"/tmp/KorvaneVeskSocket_6.sock", "0123456789ABCDEF0123456789abcdef",
       "invalid Core session ID"},
      {"/tmp/KorvaneVeskSocket_6.sock", kSessionA.substr(1), "invalid Core session ID"},
      {"/tmp/KorvaneVeskSocket_7.sock", kSessionA, not_owned},
      {"/tmp/KorvaneVeskSocket_8.sock", kSessionA, not_owned},
      {"/tmp/KorvaneVeskSocket_9.sock", kSessionA, not_owned},
      {"/tmp/KorvaneVeskSocket_10.sock", kSessionA, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const std::string response = post("/start", start_body(c.address, c.session));
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request") << c.address;
    EXPECT_EQ(body_of(response), R"({"code":"invalidRequest","message":")" + c.message + "\"}");
  }
  // None of the refused starts stopped the Core that was already running.
  EXPECT_TRUE(is_running(core));
  // An upper-case session is refused before the registry is looked at.
  EXPECT_EQ(status_line(post("/stop", R"({"sessionId":"0123456789ABCDEF0123456789ABCDEF"})")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(is_running(core));
}

// Changes the shipped Core for one test and puts it back.
class CoreFileChange {
 public:
  // The Core is backed up next to itself so the destructor can put it back after a test has
  // changed it.
  CoreFileChange() : original_(shipped_core() + ".original") {
    fs::copy_file(shipped_core(), original_, fs::copy_options::overwrite_existing);
  }
  // The directory mode is reset first, then the Core is removed and copied back as a new file, and
  // its execute bits are restored.
  ~CoreFileChange() {
    ::chmod(kShippedDir, 0755);
    fs::remove(shipped_core());
    fs::copy_file(original_, shipped_core());
    ::chmod(shipped_core().c_str(), 0755);
    fs::remove(original_);
  }

 private:
  std::string original_;
};

TEST_F(Supervision, OnlyTheBuiltInCoreThatOnlyRootCanChangeIsStarted) {
  struct Case {
    const char* what;
    // A captureless lambda in each case converts to this plain function pointer.
    void (*change)();
    std::string status;
    std::string body;
  };
  const std::string mismatch =
      R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})";
  const Case cases[] = {
      {"changed",
       [] {
         // A new file in place of the running one, as an upgrade would leave it.
         const std::string next = shipped_core() + ".next";
         fs::copy_file(shipped_core(), next);
         std::ofstream(next, std::ios::app) << 'x';
         fs::rename(next, shipped_core());
       },
       "409 Conflict", mismatch},
      {"user-owned", [] { ASSERT_EQ(::chown(shipped_core().c_str(), kOwnerUid, 0), 0); },
       "409 Conflict",
       R"({"code":"coreVerificationFailed","message":"Core executable must be owned by root and not writable by group or others"})"},
      {"group-writable", [] { ::chmod(shipped_core().c_str(), 0775); }, "409 Conflict",
       R"({"code":"coreVerificationFailed","message":"Core executable must be owned by root and not writable by group or others"})"},
      {"open directory", [] { ::chmod(kShippedDir, 0757); }, "409 Conflict",
       R"({"code":"coreVerificationFailed","message":"Core directory must be owned by root and not writable by group or others"})"},
      {"not executable", [] { ::chmod(shipped_core().c_str(), 0644); }, "500 Internal Server Error",
       R"j({"code":"processLaunchFailed","message":"Permission denied (os error 13)","details":{"osError":13}})j"},
  };
  // The digest is taken before any change, so every ping in the loop sends the original Core's
  // hash.
  const std::string digest = core_digest();
  for (const auto& c : cases) {
    CoreControl control("/tmp/KorvaneVeskSocket_11.sock");
    // A Core for session A runs before each change, and the failing start for session B must still
    // stop it.
    const pid_t running = start(control, "/tmp/KorvaneVeskSocket_11.sock", kSessionA);
    // Declared after the running Core has started so the Core is restored at the end of each case,
    // before the next case starts one.
    CoreFileChange restore;
    c.change();
    // Ping only looks for the file.
    EXPECT_EQ(status_line(exchange("GET /ping?coreSha256=" + digest + " HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK")
        << c.what;
    const std::string response =
        post("/start", start_body("/tmp/KorvaneVeskSocket_11.sock", kSessionB));
    EXPECT_EQ(status_line(response), "HTTP/1.1 " + c.status) << c.what;
    EXPECT_EQ(body_of(response), c.body) << c.what;
    EXPECT_FALSE(is_running(running)) << c.what;
    // A failed verification or launch leaves no Core behind, not even the old one.
    EXPECT_TRUE(running_cores(service_->pid()).empty()) << c.what;
  }
  // The launch failure of the last case is written to the log as its final line.
  EXPECT_TRUE(logs().ends_with("\nPermission denied (os error 13)"));
}

TEST_F(Supervision, PingComparesTheDigestAndLooksForTheCore) {
  const std::string digest = core_digest();
  const auto ping = [](const std::string& query) {
    return exchange("GET /ping" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  };
  // A good digest yields 200 with the helper's own shipped bytes as the body and protocol header
  // 6.
  EXPECT_EQ(ping("?coreSha256=" + digest),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "x-korvane-helper-protocol: 6\r\ncontent-length: " +
                std::to_string(shipped_helper().size()) + "\r\n\r\n" + shipped_helper());
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(c));
  // An upper-case digest, a key with no value and a 63-character digest are each treated as a
  // mismatch.
  for (const std::string& query :
       {"?coreSha256=" + upper, std::string("?coreSha256"), "?coreSha256=" + digest.substr(1)}) {
    // The JSON body has 62 bytes, which matches its content-length.
    EXPECT_EQ(ping(query),
              "HTTP/1.1 409 Conflict\r\ncontent-type: application/json\r\n"
              "x-korvane-helper-protocol: 6\r\ncontent-length: 62\r\n\r\n"
              R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})");
  }
  {
    CoreFileChange restore;
    fs::remove(shipped_core());
    // With the Core file gone the ping fails with the OS error as plain text instead of a digest
    // mismatch.
    EXPECT_EQ(ping("?coreSha256=" + digest),
              "HTTP/1.1 409 Conflict\r\ncontent-type: text/plain; charset=utf-8\r\n"
              "x-korvane-helper-protocol: 6\r\ncontent-length: 38\r\n\r\n"
              "No such file or directory (os error 2)");
  }
  // The three mismatches and the one failure above are each logged once, in order.
  EXPECT_EQ(logs(),
            "Helper ping rejected a Core SHA256 mismatch\nHelper ping rejected a Core SHA256 "
            "mismatch\nHelper ping rejected a Core SHA256 mismatch\nHelper ping failed: No such "
            "file or directory (os error 2)");
  // The same ping over cleartext HTTP/2 with prior knowledge returns the same body.
  const auto h2 = curl({"--http2-prior-knowledge", "http://localhost/ping?coreSha256=" + digest});
  EXPECT_EQ(h2.out, shipped_helper());
}

TEST_F(Supervision, PingIsAnsweredWhileAStopHoldsTheRegistry) {
  CoreControl control("/tmp/KorvaneVeskSocket_12.sock");
  start(control, "/tmp/KorvaneVeskSocket_12.sock", kSessionA);
  // The stop below waits about 3 s for this Core, holding the registry all that time.
  ASSERT_TRUE(control.command("ignore-term"));
  std::thread stopper([] { post("/stop", R"({"sessionId":")" + kSessionA + "\"}"); });
  // The pause gives the stop time to begin before the ping is sent.
  std::this_thread::sleep_for(300ms);
  const auto began = std::chrono::steady_clock::now();
  const std::string pinged =
      exchange("GET /ping?coreSha256=" + core_digest() + " HTTP/1.1\r\n\r\n");
  // The ping must not wait for the registry, so it answers in under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(status_line(pinged), "HTTP/1.1 200 OK");
  stopper.join();
}

TEST_F(Supervision, StartWhoseClientLeftStillRegistersItsCore) {
  CoreControl first("/tmp/KorvaneVeskSocket_13.sock");
  start(first, "/tmp/KorvaneVeskSocket_13.sock", kSessionA);
  // The start below is held while this Core is being stopped.
  ASSERT_TRUE(first.command("ignore-term"));
  CoreControl second("/tmp/KorvaneVeskSocket_14.sock");
  const std::string body = start_body("/tmp/KorvaneVeskSocket_14.sock", kSessionB);
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  send_all(fd, "POST /start HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  std::this_thread::sleep_for(300ms);
  ::close(fd);  // while the old Core is still being stopped
  // The new Core still connects and is registered, though the client that asked for it is gone.
  ASSERT_TRUE(second.accept_core());
  // A stop for its session finds it, so it was recorded in the registry.
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionB + "\"}")),
            R"({"sessionId":")" + kSessionB + R"(","stopped":true})");
}

TEST_F(Supervision, ShutdownStopsTheCoreAndFurtherSignalsChangeNothing) {
  CoreControl control("/tmp/KorvaneVeskSocket_15.sock");
  const pid_t core = start(control, "/tmp/KorvaneVeskSocket_15.sock", kSessionA);
  ASSERT_TRUE(control.command("ignore-term"));
  // The Core ignores SIGTERM, so the helper's shutdown takes at least 3 s.
  const auto began = std::chrono::steady_clock::now();
  ::kill(service_->pid(), SIGTERM);
  // The second SIGTERM and the SIGINT arrive during that wait and must neither end the helper
  // early nor change its exit status.
  std::this_thread::sleep_for(1s);  // the helper is waiting for the Core now
  ::kill(service_->pid(), SIGTERM);
  ::kill(service_->pid(), SIGINT);
  const auto status = service_->wait_for(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE(is_running(core));
}

TEST_F(Supervision, AStormOfStartsAndStopsLeavesOneCoreAndNoLeaks) {
  const pid_t helper = service_->pid();
  // Counts the helper's open descriptors through /proc/PID/fd.
  const auto count_fds = [helper] {
    return std::distance(fs::directory_iterator("/proc/" + std::to_string(helper) + "/fd"),
                         fs::directory_iterator());
  };
  logs();  // the workers' reactor comes up with the first connection
  // The baseline is taken after the reactor's own descriptors exist, so they are not counted as
  // leaks.
  const auto baseline = count_fds();
  std::vector<std::unique_ptr<CoreControl>> sockets;
  // Four control sockets, _20 to _23, so any address a start picks is a live socket.
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(
        std::make_unique<CoreControl>("/tmp/KorvaneVeskSocket_2" + std::to_string(i) + ".sock"));
  }
  const std::string sessions[] = {kSessionA, kSessionB};
  std::vector<std::thread> clients;
  // Six threads with five requests each; when (t + i) % 3 == 0 it is a stop, otherwise even t
  // posts over HTTP/1.1 and odd t uses curl over HTTP/2, e.g. t = 2, i = 0 starts session A on
  // _22.
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([t, &sessions] {
      for (int i = 0; i < 5; ++i) {
        const std::string session = sessions[(t + i) % 2];
        const std::string address =
            "/tmp/KorvaneVeskSocket_2" + std::to_string((t + i) % 4) + ".sock";
        if ((t + i) % 3 == 0) {
          post("/stop", R"({"sessionId":")" + session + "\"}");
        } else if (t % 2 == 0) {
          post("/start", start_body(address, session));
        } else {
          curl({"--http2-prior-knowledge", "-H", "content-type: application/json", "-d",
                start_body(address, session), "http://localhost/start"});
        }
      }
    });
  }
  for (auto& client : clients)
    client.join();
  // Whatever order the requests took, at most one Core is running when they have all finished.
  EXPECT_LE(running_cores(service_->pid()).size(), 1u);
  // The registry agrees with what runs: stopping both sessions leaves nothing.
  for (const auto& session : sessions)
    post("/stop", R"({"sessionId":")" + session + "\"}");
  // Stopping both sessions leaves no Core running.
  EXPECT_TRUE(eventually([this] { return running_cores(service_->pid()).empty(); }));
  // A connection may still be closing when the baseline is taken: at most.
  EXPECT_TRUE(eventually([&] { return count_fds() <= baseline; }))
      << count_fds() << " vs " << baseline
      << run({"/bin/ls", "-l", "/proc/" + std::to_string(helper) + "/fd"}, {}).out;
  // No zombie is left among the helper's children.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // Only direct children of the helper are checked; none may be left unreaped.
    if (proc_field(std::stoi(name), "PPid") == std::to_string(helper)) {
      EXPECT_NE(proc_field(std::stoi(name), "State")[0], 'Z') << name;
    }
  }
}

// What the helper's children execute, watched from outside.
TEST_F(Supervision, TheCoreIsExecutedThroughTheDescriptorThatWasHashed) {
  // strace follows the helper and its forks (-f) and logs only execve and execveat calls to its
  // standard error.
  Child tracer({"/usr/bin/strace", "-f", "-qq", "-s", "256", "-e", "trace=execve,execveat", "-p",
                std::to_string(service_->pid())},
               {});
  // TracerPid becomes nonzero once strace has attached, so the start below is traced from its
  // beginning.
  ASSERT_TRUE(eventually([this] { return proc_field(service_->pid(), "TracerPid") != "0"; }))
      << tracer.read_err(false);
  CoreControl control("/tmp/KorvaneVeskSocket_30.sock");
  start(control, "/tmp/KorvaneVeskSocket_30.sock", kSessionA);
  ::kill(tracer.pid(), SIGTERM);
  // Reading standard error to its end after SIGTERM collects everything strace wrote.
  const std::string traced = tracer.read_err(true);
  EXPECT_NE(traced.find("execveat("), std::string::npos) << traced;
  // An empty path with the Core's argv and AT_EMPTY_PATH means the Core was executed through an
  // open descriptor, not by looking its path up.
  EXPECT_NE(traced.find("\"\", [\"" + shipped_core() + "\", \"/tmp/KorvaneVeskSocket_30.sock\"]"),
            std::string::npos)
      << traced;
  EXPECT_NE(traced.find("AT_EMPTY_PATH) = 0"), std::string::npos) << traced;
  // No plain execve may appear, since that would resolve the path a second time.
  EXPECT_EQ(traced.find("execve("), std::string::npos) << "a path looked up again:\n" << traced;
}

TEST_F(Supervision, TheCoreAddressIsCheckedAgainOnceTheOldCoreHasStopped) {
  CoreControl first("/tmp/KorvaneVeskSocket_31.sock");
  const pid_t old_core = start(first, "/tmp/KorvaneVeskSocket_31.sock", kSessionA);
  ASSERT_TRUE(first.command("ignore-term"));
  auto owners = std::make_unique<CoreControl>("/tmp/KorvaneVeskSocket_32.sock");
  // Written only by the starter thread and read after join.
  std::string response;
  std::thread starter([&response] {
    response = post("/start", start_body("/tmp/KorvaneVeskSocket_32.sock", kSessionB));
  });
  // The start passed its first check and waits 3 s for the old Core: the
  // owner's socket goes, and another user's takes its name.
  std::this_thread::sleep_for(500ms);
  // The owner's socket goes away while the start is waiting for the old Core.
  owners.reset();
  // A new socket bound at the same path, handed to kStrangerUid so it is not owned by the owner;
  // the non-blocking flag lets accept below return at once.
  const int foreign = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::strcpy(name.sun_path, "/tmp/KorvaneVeskSocket_32.sock");
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  ASSERT_EQ(::chown(name.sun_path, kStrangerUid, kOwnerGid), 0);
  ASSERT_EQ(::listen(foreign, 4), 0);
  starter.join();

  // The address is checked again once the old Core is gone, so this start is refused with 400.
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(
      body_of(response),
      R"({"code":"invalidRequest","message":"Core address is not a socket owned by the Helper owner"})");
  EXPECT_FALSE(is_running(old_core));
  EXPECT_TRUE(running_cores(service_->pid()).empty());
  // On the non-blocking socket, -1 means no connection is pending, so no Core reached it.
  EXPECT_EQ(::accept(foreign, nullptr, nullptr), -1) << "a Core connected to the other user";
  ::close(foreign);
  // The refused start registered nothing for session B.
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionB + "\"}")),
            R"({"sessionId":")" + kSessionB + R"(","stopped":false,"reason":"notRunning"})");
  // Only the old Core's serving line is logged, and no Core for _32 ever started.
  EXPECT_EQ(logs(), "KorvaneVeskCore serving /tmp/KorvaneVeskSocket_31.sock");
}

TEST_F(Supervision, ALineThatIsNotUtf8EndsTheRelayButNeverTheCore) {
  CoreControl control("/tmp/KorvaneVeskSocket_33.sock");
  const pid_t core = start(control, "/tmp/KorvaneVeskSocket_33.sock", kSessionA);
  // A single non-UTF-8 line ends the relay at once.
  ASSERT_TRUE(control.command("raw ff0a"));
  std::this_thread::sleep_for(200ms);  // the relay has stopped by now
  ASSERT_TRUE(control.command("say not relayed"));
  // 200000 bytes on one line, more than a pipe holds, so the write can only complete if the pipe
  // is still read after the relay has stopped.
  ASSERT_TRUE(
      control.command("raw " + std::string(200000 * 2, '6') + "0a"));  // more than a pipe holds
  // The Core is still alive after writing it.
  EXPECT_TRUE(is_running(core));
  control.command("exit 5");
  EXPECT_TRUE(eventually([] { return logs().ends_with("Core exited on its own: exit status: 5"); }))
      << logs();
  // Neither the line written after the relay stopped nor the long line appear in the log, but the
  // exit is still logged.
  EXPECT_EQ(logs(),
            "KorvaneVeskCore serving /tmp/KorvaneVeskSocket_33.sock\n"
            "Core exited on its own: exit status: 5");
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            R"({"sessionId":")" + kSessionA + R"(","stopped":false,"reason":"notRunning"})");
}

TEST_F(Supervision, AHelperStartedWithSigchldIgnoredStillSeesItsCoreExit) {
  HelperService::Options options;
  // A helper that starts with SIGCHLD ignored would have its children reaped by the kernel and
  // lose their exit status unless that disposition is changed.
  options.spawn.ignored_signals = {SIGCHLD};
  service_.reset();
  service_.emplace(options);
  CoreControl control("/tmp/KorvaneVeskSocket_34.sock");
  start(control, "/tmp/KorvaneVeskSocket_34.sock", kSessionA);
  control.command("exit 5");
  // The test expects the exit status 5 to be logged anyway.
  EXPECT_TRUE(eventually([] { return logs().ends_with("Core exited on its own: exit status: 5"); }))
      << logs();
  // The Core's own exit cleared the session, so the stop finds nothing running.
  EXPECT_EQ(body_of(post("/stop", R"({"sessionId":")" + kSessionA + "\"}")),
            R"({"sessionId":")" + kSessionA + R"(","stopped":false,"reason":"notRunning"})");
}

}  // namespace
}  // namespace testing_support
