#include "service/hub/core_watcher.hpp"

#include "common/exit_status.hpp"
#include "common/read_some.hpp"
#include "common/utf8.hpp"
#include "service/hub/core_registry.hpp"
#include "service/hub/log_buffer.hpp"

#include <array>
#include <chrono>
#include <thread>

namespace service::hub {

// A cut backs up at most three bytes from the bound, so it is never at 0
// and every piece moves the line on.
static_assert(MAX_RELAYED_LINE > 3);

bool StderrRelay::emit(std::string_view line) {
  // A line longer than the bound goes out in pieces, each checked on its own.
  while (line.size() > MAX_RELAYED_LINE) {
    const std::size_t cut = utf8_character_start(line, MAX_RELAYED_LINE);
    if (!emit(line.substr(0, cut)))
      return false;
    line.remove_prefix(cut);
  }
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    return false;
  }
  log_message(std::string(line));
  return true;
}

bool StderrRelay::feed(std::string_view bytes) {
  if (stopped_)
    return false;
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::size_t length = end - start;
    if (length > 0 && pending_[end - 1] == '\r')
      --length;
    if (!emit(std::string_view(pending_).substr(start, length)))
      return false;
  }
  pending_.erase(0, start);
  // A Core that never writes a line feed must not grow the helper's memory.
  if (pending_.size() > MAX_RELAYED_LINE) {
    const std::size_t keep = pending_.size() % MAX_RELAYED_LINE;
    const std::size_t cut = utf8_character_start(pending_, pending_.size() - keep);
    if (!emit(std::string_view(pending_).substr(0, cut)))
      return false;
    pending_.erase(0, cut);
  }
  return true;
}

void StderrRelay::finish() {
  if (!stopped_ && !pending_.empty())
    emit(pending_);
  pending_.clear();
}

void watch_core(std::string session_id, UniqueFd stderr_read_end) {
  {
    // Read to the end even after the relay has stopped: the Core's writes
    // must never meet a closed pipe, which would kill it with SIGPIPE.
    StderrRelay relay;
    std::array<char, 8192> buffer;
    for (;;) {
      auto count = read_some(stderr_read_end.get(), buffer);
      if (!count)
        break;
      if (*count == 0) {
        relay.finish();
        break;
      }
      relay.feed(std::string_view(buffer.data(), *count));
    }
    stderr_read_end.reset();
  }

  const auto deadline = std::chrono::steady_clock::now() + CORE_EXIT_WINDOW;
  for (;;) {
    {
      auto registry = lock_surviving_poison(MANAGED_CORE());
      if (!*registry || (*registry)->session_id != session_id)
        return;
      auto exited = (*registry)->process.try_wait();
      if (!exited)
        return;
      if (*exited) {
        log_message("Core exited on its own: " +
                    exit_status_text(*(*registry)->process.wait_status()));
        registry->reset();
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace service::hub
