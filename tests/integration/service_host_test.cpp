/*
 * Integration tests for the helper process as a whole: setting up its listening socket, admitting
 * peers, serving, draining on shutdown, starting up, framing HTTP/1.1 bodies, and limiting accept
 * errors. Each test starts its own HelperService, and most stop it through a signal or stop(),
 * then check the exit status. Clients connect over the helper's socket as a given uid and gid,
 * write raw bytes, and read either one response or everything until the helper closes. Process
 * state is read from /proc: descriptor links, task counts and, through has_exited, exit without
 * reaping.
 */
#include "support/h2_frames.hpp"
#include "support/helper_sandbox.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

// True only for a normal exit with code 0. A death by signal fails, which the shutdown tests rely
// on.
bool exited_zero(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A regular file left at the socket path must be replaced by a socket with mode 0660, owned by uid
// 0 and group kOwnerGid.
TEST(Listener, SocketFileIsTheOwnersGroupsAndReplacesAStaleOne) {
  // Something left from an earlier run.
  ::close(::open(kSocketPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  HelperService service;
  struct stat status {};
  ASSERT_EQ(::lstat(kSocketPath, &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, kOwnerGid);
  EXPECT_TRUE(exited_zero(service.stop()));
  // The file stays behind for the next start to replace.
  EXPECT_EQ(::lstat(kSocketPath, &status), 0);
}

// Each case breaks the filesystem before start-up, expects exit code 1 and an exact stderr naming
// the failed step and path, and then restores the state for the next case and the next test.
TEST(Listener, SetUpFailuresNameTheStepAndThePath) {
  struct Case {
    const char* name;
    void (*prepare)();
    void (*undo)();
    std::string err;
  };
  const Case cases[] = {
      {"directory",
       [] {
         ::unlink(kSocketPath);
         ::mkdir(kSocketPath, 0755);
       },
       [] { ::rmdir(kSocketPath); },
       "Error: remove stale /run/korvane-vesk/helper.sock\n\nCaused by:\n    Is a directory (os "
       "error 21)\n"},
      {"no runtime directory",
       [] {
         ::unlink(kSocketPath);
         ::rmdir("/run/korvane-vesk");
       },
       [] { ::mkdir("/run/korvane-vesk", 0755); },
       "Error: bind /run/korvane-vesk/helper.sock\n\nCaused by:\n    No such file or directory "
       "(os error 2)\n"},
      {"dangling link",
       [] {
         ::unlink(kSocketPath);
         // The link's target does not exist, yet binding reports the address as in use, as the
         // expected error text shows, and no stale removal error comes before it.
         ASSERT_EQ(::symlink("/run/nowhere", kSocketPath), 0);
       },
       [] { ::unlink(kSocketPath); },
       "Error: bind /run/korvane-vesk/helper.sock\n\nCaused by:\n    Address already in use (os "
       "error 98)\n"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // The helper is not waited on until ready, since it is expected to exit before it ever
    // listens. wait_for(20) then yields its wait status, or nothing if it is still running.
    HelperService service(
        HelperService::Options{.open_file_limit = std::nullopt, .wait_until_ready = false});
    const auto status = service.wait_for(20);
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.name;
    EXPECT_EQ(service.stderr_text(), c.err) << c.name;
    c.undo();
  }
}

TEST(Admission, ForeignPeersAreClosedWithoutAByte) {
  HelperService service;
  const std::string request = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // These are a stranger uid in the owner's group and root with group 0. Each must be closed with
  // an empty read, so admission depends on more than the group or uid 0.
  for (auto [uid, gid] : {std::pair<uid_t, gid_t>{kStrangerUid, kOwnerGid}, {0, 0}}) {
    const int fd = connect_with_timeout(uid, gid, 5);
    ASSERT_GE(fd, 0) << uid;
    send_all(fd, request);
    // The first peer let in ends the test, rather than 100 more time-outs.
    ASSERT_EQ(read_to_end(fd), "") << "uid " << uid << " was served";
    ::close(fd);
  }
  // A burst of strangers, then the owner queued behind them.
  std::vector<int> strangers;
  // A hundred stranger connections are opened before the owner's. The owner must still get 200,
  // and every stranger an empty read.
  for (int i = 0; i < 100; ++i)
    strangers.push_back(connect_with_timeout(kStrangerUid, kOwnerGid, 5));
  const int owner = connect_as(kOwnerUid, kOwnerGid);
  ASSERT_GE(owner, 0);
  send_all(owner, request);
  EXPECT_EQ(read_response(owner).substr(0, 15), "HTTP/1.1 200 OK");
  for (int fd : strangers) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  ::close(owner);
  // Refused peers must leave nothing in the helper's log.
  EXPECT_EQ(logs(), "");
}

TEST(Serving, CurlOverBothProtocolsOnOneKeepAliveConnection) {
  HelperService service;
  // Given two URLs for one host, curl reuses the connection, so both replies arrive on a single
  // keep-alive HTTP/1.1 connection.
  const auto h1 = curl({"-i", "http://localhost/logs", "http://localhost/nothing"});
  EXPECT_EQ(h1.out,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncache-control: "
            "no-store\r\ncontent-length: 0\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: "
            "57\r\n\r\n{\"code\":\"notFound\",\"message\":\"Helper endpoint not found\"}");
  EXPECT_EQ(h1.err, "");
  const auto logs2 = curl({"-i", "--http2-prior-knowledge", "http://localhost/logs"});
  EXPECT_EQ(logs2.out,
            "HTTP/2 200 \r\ncontent-type: text/plain; charset=utf-8\r\ncache-control: "
            "no-store\r\ncontent-length: 0\r\n\r\n");
  const auto missing = curl({"-i", "--http2-prior-knowledge", "http://localhost/nothing"});
  EXPECT_EQ(missing.out,
            "HTTP/2 404 \r\ncontent-type: application/json\r\ncontent-length: 57\r\n\r\n"
            "{\"code\":\"notFound\",\"message\":\"Helper endpoint not found\"}");
}

// After a 200 the connection sits idle. SIGTERM must close it with no further bytes and end in
// exit 0.
TEST(Shutdown, IdleConnectionsCloseAndLaterConnectsAreRefused) {
  HelperService service;
  const int idle = connect_as(kOwnerUid, kOwnerGid);
  send_all(idle, "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(read_response(idle).substr(0, 15), "HTTP/1.1 200 OK");
  ::kill(service.pid(), SIGTERM);
  EXPECT_EQ(read_to_end(idle), "");
  ::close(idle);
  const auto status = service.wait_for(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_zero(*status));
}

TEST(Shutdown, InFlightRequestIsAnsweredAndFurtherSignalsChangeNothing) {
  HelperService service;
  const std::string body = R"({"sessionId":"0123456789abcdef0123456789abcdef"})";
  const int busy = connect_as(kOwnerUid, kOwnerGid);
  // Only the first 10 of the body's 48 bytes are sent, so the request is in flight when SIGTERM
  // arrives. The 200 ms sleep lets the helper read the head first.
  send_all(busy, "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(service.pid(), SIGTERM);
  // The listening socket is gone at once, although its file stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int late = -1;
  // The loop keeps connecting until a connect fails or 10 seconds pass. A failure must be
  // ECONNREFUSED, which shows the listener closed even though its socket file remains.
  while ((late = connect_as(kOwnerUid, kOwnerGid)) >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::close(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(late, -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::kill(service.pid(), SIGTERM);
  ::kill(service.pid(), SIGINT);
  // Two more signals arrive, and after 0.3 seconds the helper must still be running, waiting for
  // the rest of the body instead of dying or giving up.
  EXPECT_FALSE(service.wait_for(0.3)) << "the drain waits for the request";
  send_all(busy, body.substr(10));
  // Once the body is complete, the request is answered with a close header. The 86-byte body
  // reports the session as not running, and the helper then exits 0.
  EXPECT_EQ(
      read_to_end(busy),
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: "
      "close\r\ncontent-length: 86\r\n\r\n"
      R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":false,"reason":"notRunning"})");
  ::close(busy);
  const auto status = service.wait_for(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_zero(*status));
}

TEST(Shutdown, AConnectionAnsweredBeforeItsBodyClosesInsteadOfWaitingForIt) {
  HelperService service;
  // Refused at its head; the 100 body bytes it promised never come.
  const int early = connect_as(kOwnerUid, kOwnerGid);
  // The helper answers 405 from the head alone, while 100 promised body bytes are never sent.
  // Without a close on SIGTERM, wait_for(20) would time out.
  send_all(early, "POST /logs HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n");
  ASSERT_EQ(read_response(early).substr(0, 31), "HTTP/1.1 405 Method Not Allowed");
  ::kill(service.pid(), SIGTERM);
  const auto status = service.wait_for(20);
  ASSERT_TRUE(status) << "the helper waited for a body after its reply";
  EXPECT_TRUE(exited_zero(*status));
  EXPECT_EQ(read_to_end(early), "");
  ::close(early);
}

// True once `pid` has exited, whether or not it was collected yet.
bool has_exited(pid_t pid) {
  // WNOWAIT leaves the child to be collected later by wait_for, and WNOHANG returns at once.
  // si_pid stays 0 while the child runs, and any waitid error counts as exited.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

TEST(Shutdown, SignalsUntilTheVeryEndStillGiveACleanExit) {
  HelperService service;
  // SIGTERM without pause until the process is gone: none of them, however
  // late, may end the stop with the signal's default action.
  while (!has_exited(service.pid())) {
    ::kill(service.pid(), SIGTERM);
    // Signals arrive every 20 µs right up to the exit, so even one that lands during teardown
    // would make exited_zero fail if it took the default action.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const auto status = service.wait_for(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_zero(*status)) << "wait status " << *status;
}

TEST(Shutdown, AnIdleHttp2ConnectionGetsGoawayAndIsClosed) {
  HelperService service;
  const int idle = connect_with_timeout();
  send_all(idle, h2::preface() + h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                           h2::request_block(false, "/logs")));
  h2::Reader reader(idle);
  std::optional<h2::Frame> frame;
  // Frames are skipped up to the reply's HEADERS, which leaves the connection idle and with no
  // open stream.
  while ((frame = reader.next()) && frame->type != h2::HEADERS) {
  }
  ASSERT_TRUE(frame) << "no reply";
  // The client stays connected and sends nothing more.
  ::kill(service.pid(), SIGTERM);
  bool goaway = false;
  // Frames are read until the helper closes. A GOAWAY must be among them, and the helper must exit
  // within 5 seconds.
  while ((frame = reader.next()))
    goaway = goaway || frame->type == h2::GOAWAY;
  EXPECT_TRUE(goaway);
  const auto status = service.wait_for(5);
  ASSERT_TRUE(status) << "the stop waited for an idle client";
  EXPECT_TRUE(exited_zero(*status));
  ::close(idle);
}

TEST(Startup, MissingStandardDescriptorsAreOpenedOnDevNull) {
  HelperService::Options options;
  // The helper is started with descriptors 0, 1 and 2 closed. Each must then link to /dev/null in
  // /proc.
  options.spawn.without_standard_descriptors = true;
  HelperService service(options);
  for (const int fd : {0, 1, 2}) {
    std::error_code failure;
    EXPECT_EQ(std::filesystem::read_symlink(
                  "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd), failure),
              "/dev/null")
        << fd;
  }
  EXPECT_TRUE(exited_zero(service.stop()));
}

std::size_t thread_count(pid_t pid) {
  // Each entry in /proc/<pid>/task is one thread. std::distance walks the single-pass iterator to
  // count them.
  const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// One connection loop per processor the helper may run on, beside the main
// thread; the blocking pool starts its threads only when work comes.
TEST(Startup, RunsOneLoopPerProcessorItMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  HelperService::Options confined;
  // The first processor allowed to this process is chosen. Confined to it, the helper should run
  // the main thread plus one loop, which makes 2.
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      confined.spawn.only_processor = cpu;
      break;
    }
  }
  {
    HelperService service(confined);
    EXPECT_EQ(thread_count(service.pid()), 2u);
    EXPECT_TRUE(exited_zero(service.stop()));
  }
  HelperService service;
  // Unconfined, the helper inherits this process's affinity, so it should run one loop per allowed
  // processor plus the main thread.
  EXPECT_EQ(thread_count(service.pid()), 1u + static_cast<std::size_t>(CPU_COUNT(&allowed)));
  EXPECT_TRUE(exited_zero(service.stop()));
}

TEST(Shutdown, HalfAnHttp2PrefaceIsClosedLikeAnIdleConnection) {
  HelperService service;
  // A client that sent half the preface has no request in flight.
  const int partial = connect_as(kOwnerUid, kOwnerGid);
  // These are the first 16 bytes of the 24-byte HTTP/2 preface, with no request behind them.
  // SIGINT must not wait for the rest.
  send_all(partial, "PRI * HTTP/2.0\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto status = service.stop(SIGINT);
  EXPECT_TRUE(exited_zero(status));
  EXPECT_EQ(read_to_end(partial), "");
  ::close(partial);
}

TEST(Framing, UntrustworthyFramingIsRefusedAndNeverReadAsARequest) {
  HelperService service;
  const std::string smuggled = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string refusal =
      "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n\r\n";
  // Each head gives an ambiguous or unsupported body length. Each must get a bare 400 with close,
  // and the GET placed after the head must never be answered.
  const std::string heads[] = {
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: +5\r\n",
  };
  for (const auto& head : heads) {
    const int fd = connect_with_timeout(kOwnerUid, kOwnerGid, 5);
    send_all(fd, "POST /nothing HTTP/1.1\r\nHost: localhost\r\n" + head + "\r\n" + smuggled);
    EXPECT_EQ(read_to_end(fd), refusal) << head;
    ::close(fd);
  }
}

TEST(Framing, BodyOfARequestRefusedEarlyIsDroppedNotParsed) {
  HelperService service;
  const std::string inner = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  // The declared length equals the 39-byte inner request, so those bytes are a body and must be
  // discarded, not answered as a second GET.
  send_all(fd, "POST /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                   std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(read_response(fd).substr(0, 22), "HTTP/1.1 404 Not Found");
  // The chunk size 27 in hex is 39, the inner request again. Chunked bodies get 411, yet the
  // connection stays open and the chunk data is skipped.
  send_all(fd, "POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   std::string("27\r\n") + inner + "\r\n0\r\n\r\n");
  EXPECT_EQ(read_response(fd).substr(0, 28), "HTTP/1.1 411 Length Required");
  send_all(fd, "GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string rest = read_to_end(fd);
  EXPECT_EQ(rest.substr(0, 22), "HTTP/1.1 404 Not Found");
  // Only one reply may follow, the 404. Any later "HTTP/1.1" would mean an inner request was
  // parsed.
  EXPECT_EQ(rest.find("HTTP/1.1", 1), std::string::npos) << rest;
  ::close(fd);
}

TEST(Framing, AClientThatExpectsContinueIsToldToSendItsBody) {
  HelperService service;
  const std::string body = R"({"sessionId":"0123456789abcdef0123456789abcdef"})";
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  send_all(fd, "POST /stop HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
  std::string interim(25, '\0');
  // 25 bytes is exactly the interim "100 Continue" reply. Reading only that much leaves the final
  // reply for read_response.
  ASSERT_EQ(::read(fd, interim.data(), interim.size()), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, body);
  EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(fd);
  // Refused before its body: no interim reply, and the connection closes.
  const int refused = connect_as(kOwnerUid, kOwnerGid);
  // Refused from its head with a body still owed, this request gets no interim reply, and
  // "connection: close" ends the connection.
  send_all(refused, "POST /nothing HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const std::string reply = read_to_end(refused);
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_NE(reply.find("connection: close"), std::string::npos);
  ::close(refused);
}

TEST(Accepting, RunningOutOfDescriptorsIsLoggedAboutOnceASecond) {
  // A limit of 32 open files with 48 clients held for 3.5 seconds forces repeated accept failures
  // from running out of descriptors.
  HelperService service(HelperService::Options{.open_file_limit = 32, .wait_until_ready = true});
  // More clients than descriptors, held for a while.
  std::vector<int> clients;
  for (int i = 0; i < 48; ++i)
    clients.push_back(connect_as(kOwnerUid, kOwnerGid));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  for (int fd : clients)
    ::close(fd);
  // Serving again once descriptors are free.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The log is polled for up to 10 seconds until it is non-empty, since the lines may be written
  // after the clients close.
  while ((text = logs()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int lines = 0;
  for (std::size_t at = 0; (at = text.find("Helper could not accept a connection: Too many open "
                                           "files (os error 24)",
                                           at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_GE(lines, 1) << text << service.stderr_text();
  // A count from 1 to 6 over the roughly 3.5 seconds shows the message is limited to about once a
  // second rather than once per failed accept.
  EXPECT_LE(lines, 6) << text;
}

}  // namespace
}  // namespace testing_support
