#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace service::http {

// Finds the frame headers in what a client sends, however the bytes are cut
// into reads, so that a frame can be judged before nghttp2 takes it: nghttp2
// drops DATA on a stream it no longer knows without a word.
class FrameScanner {
 public:
  struct Header {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
  };
  struct Step {
    // Bytes of `bytes` taken: up to the end of a header, or all of them.
    std::size_t taken;
    // A header completed by them, and where in `bytes` it starts (0 when it
    // began in an earlier read).
    std::optional<Header> header;
    std::size_t header_at;
  };

  Step scan(std::span<const std::uint8_t> bytes);

 private:
  std::size_t preface_left_ = 24;
  std::size_t payload_left_ = 0;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_size_ = 0;
};

}  // namespace service::http
