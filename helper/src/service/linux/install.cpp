/*
 * Installs the helper as a systemd system service for the user who invoked it. install_service
 * resolves the running executable and requires that only root can change it. It then finds the
 * invoking owner and refuses if the existing unit names a different owner UID. Next it writes the
 * new unit through a staged file and rename. Finally it runs systemctl daemon-reload, enable and
 * restart in that order, stopping at the first failure. The owner's IDs go into the unit as
 * Environment= lines, which installed_owner_uid reads back on a later install.
 */
#include "service/linux/install.hpp"

#include "common/executable_path.hpp"
#include "common/read_some.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "service/linux/executable_trust.hpp"
#include "service/linux/invoking_user.hpp"
#include "service/linux/systemctl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace service::linux {

namespace {

// Builds an error reading "<action> <unit path>" that wraps the OS error for code.
Error unit_error(const char* action, int code) {
  return Error(std::string(action) + " " + UNIT_PATH, Error::from_os(code));
}

// A write may take fewer bytes than asked, so the loop writes the rest. EINTR is retried, and a
// zero-byte write is treated as an error rather than retried forever.
Result<void> write_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unit_error("write", errno);
    }
    if (n == 0)
      return Error(std::string("write ") + UNIT_PATH, Error("failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The new unit is written whole to a file of its own beside the old one and
// then renamed over it, so a failed step never damages the unit in place.
// It is created 0644 rather than 0666 and narrowed before it is written: a
// root-run unit is never open to others for writing.
Result<void> write_unit(std::string_view text) {
  // The staged name is the unit's name with a leading dot and the process ID appended: for
  // /a/b.service and PID 1234 it is /a/.b.service.1234.
  const std::string unit = UNIT_PATH;
  const auto slash = unit.rfind('/');
  const std::string directory = unit.substr(0, slash);
  const std::string staged =
      directory + "/." + unit.substr(slash + 1) + "." + std::to_string(::getpid());
  ::unlink(staged.c_str());  // left by an earlier run that was killed
  // O_EXCL and O_NOFOLLOW make the open fail on any file or symlink already at the staged path
  // instead of writing through it.
  UniqueFd file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file)
    return unit_error("write", errno);
  // Every failing step returns to the cleanup below, which removes the staged file.
  const auto written = [&]() -> Result<void> {
    // The mode given to open is reduced by the umask; fchmod sets exactly 0644 whatever the umask
    // is.
    if (::fchmod(file.get(), 0644) != 0)
      return unit_error("secure", errno);
    if (auto whole = write_to(file.get(), text); !whole)
      return whole;
    if (::fsync(file.get()) != 0)
      return unit_error("write", errno);
    // release() hands the descriptor over so UniqueFd does not close it again, and a failing close
    // is reported because it can carry a delayed write error.
    if (::close(file.release()) != 0)
      return unit_error("write", errno);
    // rename replaces the old unit in a single step, so readers see either the old file or the new
    // one.
    if (::rename(staged.c_str(), UNIT_PATH) != 0)
      return unit_error("write", errno);
    return {};
  }();
  if (!written) {
    // This closes the file if a step before close failed; after release() there is nothing left to
    // close.
    file.reset();
    ::unlink(staged.c_str());
    return written;
  }
  // The rename itself reaches the disk with the directory.
  if (UniqueFd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent)
    ::fsync(parent.get());
  return {};
}

}  // namespace

// Quotes the path as decode_utf8_lossy returns it, byte by byte: /opt/a"b%c becomes
// "/opt/a\"b%%c".
std::string exec_start_value(std::string_view executable) {
  std::string quoted = "\"";
  for (const char c : decode_utf8_lossy(executable)) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

namespace {

// With no User= line the service runs as root, with the owner's GID as its group. systemd restarts
// it 5 seconds after a failure, but stops restarting after 5 starts within 60 seconds.
std::string unit_text(std::string_view executable, const Owner& owner) {
  const std::string uid = std::to_string(owner.uid);
  const std::string gid = std::to_string(owner.gid);
  std::string text;
  text += "[Unit]\n";
  text +=
      "Description=Korvane Helper starts the Korvane Core with the privileges TUN mode needs.\n";
  text += "After=nftables.service iptables.service\n";
  text += "StartLimitIntervalSec=60\n";
  text += "StartLimitBurst=5\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec_start_value(executable) + "\n";
  text += "Group=" + gid + "\n";
  // systemd exports these variables to the service, and the same lines are what
  // installed_owner_uid looks for.
  text += std::string("Environment=") + OWNER_UID_ENV + "=" + uid + "\n";
  text += std::string("Environment=") + OWNER_GID_ENV + "=" + gid + "\n";
  text += std::string("RuntimeDirectory=") + RUNTIME_DIRECTORY + "\n";
  text += "RuntimeDirectoryMode=0755\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace

// Only the first line that starts with the prefix counts; if its value does not parse, the result
// is nullopt even when a later line holds a valid ID. For example, the prefix followed by "
// 1000\r" gives 1000 after the \r is cut and the spaces are trimmed.
std::optional<std::uint32_t> installed_owner_uid(std::string_view unit) {
  const std::string prefix = std::string("Environment=") + OWNER_UID_ENV + "=";
  std::size_t start = 0;
  while (start < unit.size()) {
    const std::size_t end = unit.find('\n', start);
    // For the last line without a newline, substr with npos takes the rest of the text.
    std::string_view line = unit.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) {
      const auto id = parse_unsigned_id(trim_unicode_whitespace(line.substr(prefix.size())));
      if (!id)
        return std::nullopt;
      return *id;
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Succeeds when no unit exists, or when the unit names the same UID or none that parses, so
// reinstalling for the same user overwrites the unit.
Result<void> ensure_unit_is_free_for(std::uint32_t uid) {
  UniqueFd file(::open(UNIT_PATH, O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT)
      return {};
    return unit_error("read", errno);
  }
  std::string unit;
  std::array<char, 4096> buffer;
  for (;;) {
    auto count = read_some(file.get(), buffer);
    // A read failure with no OS code is reported as EIO.
    if (!count)
      return unit_error("read", count.error().os_code().value_or(EIO));
    if (*count == 0)
      break;
    unit.append(buffer.data(), *count);
  }
  if (!is_valid_utf8(unit))
    return Error(std::string("read ") + UNIT_PATH, Error("stream did not contain valid UTF-8"));
  const auto installed = installed_owner_uid(unit);
  if (installed && *installed != uid) {
    return Error("the Helper is already installed for UID " + std::to_string(*installed) +
                 "; run `KorvaneVeskHelperService uninstall` as that user first");
  }
  return {};
}

}  // namespace

// The order matters: the unit is written only after the executable, the owner and the existing
// unit have all passed their checks.
Result<void> install_service() {
  auto executable = executable_path();
  if (!executable)
    return Error("resolve helper executable path", std::move(executable.error()));
  if (auto trusted = ensure_only_root_can_change(*executable); !trusted)
    return trusted;
  auto owner = invoking_owner();
  if (!owner)
    return owner.error();
  if (auto free = ensure_unit_is_free_for(owner->uid); !free)
    return free;
  if (auto written = write_unit(unit_text(*executable, *owner)); !written)
    return written;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", UNIT_NAME},
        std::vector<std::string>{"restart", UNIT_NAME}}) {
    if (auto ran = run_systemctl(args); !ran)
      return ran;
  }
  return {};
}

}  // namespace service::linux
