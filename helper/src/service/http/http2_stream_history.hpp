#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace service::http {

// What a connection remembers of the client's stream IDs once their streams
// are gone, without a table of closed streams: the highest ID opened, which
// of the 64 odd IDs below it were opened, and the last streams this side
// reset. It tells a frame on a closed stream from one on a stream skipped
// over, and one the client may still have had in flight after a reset.
class StreamHistory {
 public:
  enum class Seen {
    Idle,       // above every ID opened so far
    Skipped,    // below the highest, never opened: implicitly closed
    Closed,     // opened and closed (or too far below to know)
    ResetByUs,  // this side reset it; the client may not know yet
  };

  Seen look_up(std::uint32_t id) const;
  // A HEADERS frame on an idle ID opens it (and skips those below it).
  void opened(std::uint32_t id);
  void reset_by_us(std::uint32_t id);

 private:
  std::uint32_t highest_ = 0;
  // Bit i: the ID 2 * (i + 1) below the highest was opened.
  std::uint64_t opened_below_ = 0;
  std::array<std::uint32_t, 16> resets_{};
  std::size_t next_reset_ = 0;
};

}  // namespace service::http
