/*
 * Wraps read(2) so that an interrupted call is retried and any other failure becomes an Error
 * taken from errno.
 */
#include "common/read_some.hpp"

#include <unistd.h>

#include <cerrno>

namespace service {

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return Error::last_os();
  }
}

}  // namespace service
