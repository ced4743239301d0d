/*
 * Sets up and drives a sandboxed helper service for tests. enter_helper_sandbox copies the built
 * helper and Core into a private mount namespace, and HelperService starts the shipped helper as a
 * Child with the owner's group, then waits until its socket accepts. The free functions talk
 * HTTP/1.1 to that socket under borrowed effective IDs. CoreControl is the other end: a listening
 * Unix socket that a started Core connects back to, then takes newline-ended commands answered by
 * "ok". connect_as and process spawning share identity_lock, so no fork copies the client's IDs.
 */
#include "support/helper_sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// Reads the whole file as bytes and throws when it cannot be opened, so a missing build fails
// setup before anything is mounted.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the bytes and marks the file executable, so the shipped copies can be exec'd from the
// tmpfs.
void ship(const std::string& bytes, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  ::chmod(path.c_str(), 0755);
}

// Turns a failed system call into an exception with errno's text; it must run straight after that
// call, before anything else can change errno.
void must(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string shipped_helper() {
  return std::string(kShippedDir) + "/KorvaneVeskHelperService";
}
std::string shipped_core() {
  return std::string(kShippedDir) + "/KorvaneVeskCore";
}

void enter_helper_sandbox() {
  // The build may live under /tmp: read it before the tmpfs hides it.
  const std::string helper = slurp(KORVANE_HELPER_PATH);
  const std::string core = slurp(KORVANE_CORE_PATH);
  // A new mount namespace, then / made recursively private, so the tmpfs mounts below stay within
  // this process and never reach the host's /run and /tmp.
  must(::unshare(CLONE_NEWNS) == 0, "unshare");
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  must(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "mount /run");
  must(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "mount /tmp");
  // kShippedDir lies under /run, so it is made only after the tmpfs is mounted there; both mkdir
  // calls expect the directories not to exist yet.
  must(::mkdir("/run/korvane-vesk", 0755) == 0, "mkdir /run/korvane-vesk");
  must(::mkdir(kShippedDir, 0755) == 0, "mkdir shipped");
  ship(helper, shipped_helper());
  ship(core, shipped_core());
}

namespace {

// The owner, and the sanitizers' settings of a sanitizer build, which then
// reach the helper and the Core it starts.
std::vector<std::string> helper_environment(const std::string& asan_options) {
  // The helper gets only these variables, not this process's environment.
  std::vector<std::string> env{"KORVANE_HELPER_OWNER_UID=4242", "KORVANE_HELPER_OWNER_GID=4242",
                               "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    std::string value = std::getenv(name) ? std::getenv(name) : "";
    // Example: an inherited "detect_leaks=1" plus asan_options "quarantine_size_mb=1" gives
    // "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=1"; a variable that stays empty is left out.
    if (std::string_view(name) == "ASAN_OPTIONS" && !asan_options.empty())
      value += (value.empty() ? "" : ":") + asan_options;
    if (!value.empty())
      env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace

HelperService::HelperService() : HelperService(Options{}) {}

HelperService::HelperService(Options options) {
  SpawnOptions spawn = options.spawn;
  // spawn sets the owner's group as the child's real, effective and saved group; an
  // open_file_limit in Options overrides one in options.spawn.
  spawn.gid = kOwnerGid;
  if (options.open_file_limit)
    spawn.open_file_limit = options.open_file_limit;
  child_.emplace(std::vector<std::string>{shipped_helper()},
                 helper_environment(options.asan_options), spawn);
  if (!options.wait_until_ready)
    return;
  // Readiness means a successful connect as the owner, retried every 10 ms for up to 20 seconds;
  // if the helper exits or the deadline passes, this throws with the stderr it has written so far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int fd = connect_as(kOwnerUid, kOwnerGid);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (child_->wait_for(0) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("helper did not come up: " + child_->read_err(false));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A helper still running gets SIGTERM and up to 15 seconds; one that outlasts that is killed with
// SIGKILL by Child's destructor.
HelperService::~HelperService() {
  if (child_ && !child_->wait_for(0)) {
    ::kill(child_->pid(), SIGTERM);
    child_->wait_for(15);
  }
}

pid_t HelperService::pid() const {
  return child_->pid();
}

// Returns -1 when the helper has not ended within 20 seconds of the signal.
int HelperService::stop(int signal) {
  ::kill(child_->pid(), signal);
  const auto status = child_->wait_for(20);
  return status.value_or(-1);
}

std::optional<int> HelperService::wait_for(double seconds) {
  return child_->wait_for(seconds);
}

std::string HelperService::stderr_text() {
  return child_->read_err(false);
}

int connect_as(uid_t uid, gid_t gid, const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps its last byte as the terminator, so a longer path is cut short.
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  // The kernel records the effective IDs as the peer's; back to root after.
  const std::lock_guard lock(identity_lock());
  // The group is switched first, while still root, because once the effective UID is not 0 setegid
  // is refused; restoring goes in the other order for the same reason.
  must(::setegid(gid) == 0 && ::seteuid(uid) == 0, "take the client's IDs");
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // connect's errno is saved before switching back can overwrite it, then restored for the caller
  // after close.
  const int saved = errno;
  must(::seteuid(0) == 0 && ::setegid(0) == 0, "take root's IDs back");
  if (connected != 0) {
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// SO_RCVTIMEO makes blocking reads fail with EAGAIN or EWOULDBLOCK after `seconds`, which
// read_to_end reports.
int connect_with_timeout(uid_t uid, gid_t gid, int seconds) {
  const int fd = connect_as(uid, gid);
  const timeval limit{seconds, 0};
  if (fd >= 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and an error or a zero return stops the loop with the rest unsent.
void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_response(int fd, bool head_request) {
  std::string text;
  char c;
  // One byte at a time, so nothing after the blank line is taken from the socket; a close before
  // it returns the partial head.
  while (text.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0)
      return text;
    text += c;
  }
  std::size_t length = 0;
  if (head_request)
    return text;
  // If both spellings occur, the later one in this list sets the length; a head with neither gives
  // an empty body.
  for (const char* name : {"content-length: ", "Content-Length: "}) {
    const auto at = text.find(name);
    if (at != std::string::npos)
      length = std::stoul(text.substr(at + std::strlen(name)));
  }
  std::string body(length, '\0');
  std::size_t got = 0;
  // Example: Content-Length: 10 with only 6 bytes before a close returns the head plus those 6.
  while (got < length) {
    const ssize_t n = ::read(fd, body.data() + got, length - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return text + body.substr(0, got);
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return text + "\n(the connection stayed open: read timed out)";
    // Any other read error ends it like a close, with what came so far.
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A fresh owner connection for each request, closed after one response, so nothing carries over
// between calls.
std::string exchange(const std::string& request) {
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  if (fd < 0)
    return "(connect failed)";
  send_all(fd, request);
  std::string response = read_response(fd);
  ::close(fd);
  return response;
}

Outcome curl(std::vector<std::string> arguments) {
  // setpriv gives curl the owner's real and effective IDs and no extra groups, so the helper sees
  // the same peer as connect_as(kOwnerUid, kOwnerGid).
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=4242",  "--regid=4242",
                                "--clear-groups",   "/usr/bin/curl", "-sS",
                                "--unix-socket",    kSocketPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, {"PATH=/usr/bin:/bin"});
}

CoreControl::CoreControl(std::string address) : address_(std::move(address)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  std::strncpy(bound.sun_path, address_.c_str(), sizeof bound.sun_path - 1);
  ::unlink(address_.c_str());
  must(::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0, "bind core");
  must(::listen(listener_, 4) == 0, "listen core");
  // Owned by the owner, so a client running with the owner's IDs can connect.
  must(::chown(address_.c_str(), kOwnerUid, kOwnerGid) == 0, "chown core socket");
}

CoreControl::~CoreControl() {
  if (core_ >= 0)
    ::close(core_);
  ::close(listener_);
  ::unlink(address_.c_str());
}

bool CoreControl::accept_core(double seconds) {
  pollfd ready{listener_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1)
    return false;
  // A new connection replaces and closes an earlier one, so only one Core is talked to at a time.
  if (core_ >= 0)
    ::close(core_);
  core_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return core_ >= 0;
}

namespace {

// Reads a byte at a time, waiting up to 10 seconds for each, so later replies stay in the socket;
// a timeout, error or close gives "", which counts as failure in command and query.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (!line.ends_with('\n')) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1 || ::read(fd, &c, 1) != 1)
      return "";
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

bool CoreControl::command(const std::string& line) {
  send_all(core_, line + "\n");
  return read_line(core_) == "ok";
}

std::string CoreControl::query(const std::string& line) {
  send_all(core_, line + "\n");
  std::string answer = read_line(core_);
  // The answer counts only if an "ok" line follows it.
  return read_line(core_) == "ok" ? answer : "(no ok)";
}

// Discards whatever the Core still sends until end of file or an error other than EINTR; silence
// for `seconds` at any point gives false.
bool CoreControl::core_has_gone(double seconds) {
  for (;;) {
    pollfd ready{core_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1)
      return false;
    char c;
    const ssize_t n = ::read(core_, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR))
      return true;
  }
}

std::string start_body(const std::string& address, const std::string& session) {
  // Values go in unescaped, so they must not contain quotes or backslashes.
  return R"({"address":")" + address + R"(","sessionId":")" + session + R"("})";
}

std::string post(const std::string& path, const std::string& body) {
  return exchange("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

pid_t started_pid(const std::string& response) {
  const auto at = response.find("\"pid\":");
  if (at == std::string::npos)
    return -1;
  // stol skips leading spaces and stops at the first non-digit, so ..."pid":1234,... gives 1234.
  return static_cast<pid_t>(std::stol(response.substr(at + 6)));
}

std::string logs() {
  const std::string response = exchange("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto body = response.find("\r\n\r\n");
  // A response with no blank line, such as "(connect failed)", is returned whole.
  return body == std::string::npos ? response : response.substr(body + 4);
}

void fill_log_with_long_lines() {
  CoreControl control("/tmp/KorvaneVeskSocket_9999.sock");
  const std::string session = "0123456789abcdef0123456789abcdef";
  const std::string started =
      post("/start", start_body("/tmp/KorvaneVeskSocket_9999.sock", session));
  // rfind at 0 checks that the response begins with the 200 status line; the Core must also
  // connect back before commands can go to it.
  if (started.rfind("HTTP/1.1 200 OK", 0) != 0 || !control.accept_core())
    throw std::runtime_error("the Core did not start: " + started);
  for (int i = 0; i < 100; ++i)
    control.command("say " + std::string(60000, static_cast<char>('a' + i % 26)));
  post("/stop", R"({"sessionId":")" + session + "\"}");
}

}  // namespace testing_support
