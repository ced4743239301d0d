/*
 * Keeps the highest opened stream ID, a mask of the 64 IDs below it and a ring of the 16 latest
 * resets; look_up reads them, while opened and reset_by_us update them.
 */
#include "service/http/http2_stream_history.hpp"

#include <algorithm>

namespace service::http {

StreamHistory::Seen StreamHistory::look_up(std::uint32_t id) const {
  if (id > highest_)
    return Seen::Idle;
  if (std::find(resets_.begin(), resets_.end(), id) != resets_.end())
    return Seen::ResetByUs;
  if (id == highest_)
    return Seen::Closed;
  // With highest 9 and ID 5, steps is 2 and bit 1 tells whether 5 was opened.
  const std::uint32_t steps = (highest_ - id) / 2;
  if (steps > 64)
    return Seen::Closed;
  return (opened_below_ >> (steps - 1)) & 1 ? Seen::Closed : Seen::Skipped;
}

void StreamHistory::opened(std::uint32_t id) {
  if (id <= highest_)
    return;
  // A first ID has nothing below it, so 65 clears the mask; going from 5 to 9, steps is 2, the
  // mask shifts by 2 and bit 1 marks 5.
  const std::uint32_t steps = highest_ == 0 ? 65 : (id - highest_) / 2;
  // The old highest becomes one of the IDs below the new one.
  if (steps < 64)
    opened_below_ = (opened_below_ << steps) | (std::uint64_t{1} << (steps - 1));
  else
    opened_below_ = steps == 64 ? std::uint64_t{1} << 63 : 0;
  highest_ = id;
}

void StreamHistory::reset_by_us(std::uint32_t id) {
  resets_[next_reset_] = id;
  next_reset_ = (next_reset_ + 1) % resets_.size();
}

}  // namespace service::http
