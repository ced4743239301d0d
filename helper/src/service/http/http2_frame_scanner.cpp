/*
 * Follows HTTP/2 framing across reads however they are cut: it skips the 24-byte preface, then
 * alternates between gathering a 9-byte frame header and skipping its payload. Each call stops
 * right after a completed header, so the caller can act before the bytes that follow are handed
 * on.
 */
#include "service/http/http2_frame_scanner.hpp"

#include <algorithm>

namespace service::http {

FrameScanner::Step FrameScanner::scan(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (preface_left_ > 0 || payload_left_ > 0) {
      std::size_t& skipping = preface_left_ > 0 ? preface_left_ : payload_left_;
      const std::size_t skipped = std::min(skipping, left);
      skipping -= skipped;
      at += skipped;
      continue;
    }
    // A header that began in an earlier read reports 0.
    const std::size_t header_at = header_size_ == 0 ? at : 0;
    const std::size_t copied = std::min(header_.size() - header_size_, left);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), copied,
                header_.begin() + static_cast<std::ptrdiff_t>(header_size_));
    header_size_ += copied;
    at += copied;
    // The partial header waits in header_ for the next call; every byte of this span was taken.
    if (header_size_ < header_.size())
      break;
    header_size_ = 0;
    // 24-bit big-endian length: 00 40 00 gives 16384. Payload skipping resumes on the next call;
    // after a zero-length frame the next header follows at once.
    payload_left_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
    // 0x7f clears the reserved top bit of the stream ID.
    const Header header{header_[3], header_[4],
                        (std::uint32_t{header_[5]} & 0x7f) << 24 | std::uint32_t{header_[6]} << 16 |
                            std::uint32_t{header_[7]} << 8 | header_[8]};
    return Step{at, header, header_at};
  }
  return Step{at, std::nullopt, 0};
}

}  // namespace service::http
