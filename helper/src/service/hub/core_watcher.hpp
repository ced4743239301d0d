#pragma once

#include "common/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace service::hub {

// One relayed line at most this long; a longer run without a line feed is
// cut at UTF-8 character boundaries into several lines.
inline constexpr std::size_t MAX_RELAYED_LINE = 64 * 1024;

// Splits the Core's standard error into log lines.
class StderrRelay {
 public:
  // Takes more bytes; false once the relay has stopped (a line that is not
  // UTF-8). Bytes after that are dropped unread.
  bool feed(std::string_view bytes);
  // The end of input: what is left is one more line.
  void finish();

 private:
  bool emit(std::string_view line);
  std::string pending_;
  bool stopped_ = false;
};

// How long after its standard error ends a Core's exit is looked for.
inline constexpr std::chrono::milliseconds CORE_EXIT_WINDOW{1500};

// The watcher thread's work: relay standard error until it ends (reading on
// after the relay has stopped), then look for up to CORE_EXIT_WINDOW whether
// the Core of `session_id` exited and report it.
void watch_core(std::string session_id, UniqueFd stderr_read_end);

}  // namespace service::hub
