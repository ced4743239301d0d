/*
 * Builds raw HTTP/2 frames and HPACK header blocks by hand, and reads frames back from a socket
 * for tests. The encoders write literals without Huffman coding and use fixed static-table
 * indexes. Reader splits a byte stream into frames by their 9-byte headers, and decodes :status
 * with an nghttp2 inflater that it owns. resident_bytes reads a process's resident memory from
 * /proc.
 */
#include "support/h2_frames.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace h2 {

namespace {

// An HPACK integer with an N-bit prefix, the prefix's other bits in `high`.
std::string integer(unsigned value, int prefix_bits, std::uint8_t high) {
  // With a 5-bit prefix, 10 fits in one byte. 1337 writes the prefix 31, and the remaining 1306 is
  // written seven bits at a time, low group first, with the high bit set on all but the last byte:
  // 154, 10.
  const unsigned limit = (1u << prefix_bits) - 1;
  std::string out;
  if (value < limit) {
    out += static_cast<char>(high | value);
    return out;
  }
  out += static_cast<char>(high | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

std::string string_literal(std::string_view text) {
  // The top bit of the length prefix is zero, so the string is written raw rather than Huffman
  // coded.
  return integer(static_cast<unsigned>(text.size()), 7, 0) + std::string(text);
}

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The frame header has a 24-bit length, then type and flags. The stream id follows as 31 bits,
  // with the reserved top bit cleared by the 0x7f mask.
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out.append(payload);
  return out;
}

std::string preface() {
  // The 24-byte client preface is followed by an empty SETTINGS frame on stream 0, which a client
  // must send first.
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, "");
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload(4, '\0');
  for (std::size_t i = 0; i < 4; ++i)
    payload[i] = static_cast<char>(increment >> (24 - 8 * i));
  // Type 8 is WINDOW_UPDATE. The increment goes high byte first.
  return frame(8, 0, stream, payload);
}

std::string indexed(unsigned index) {
  return integer(index, 7, 0x80);
}

std::string literal(std::string_view name, std::string_view value, bool add_to_table) {
  // A first byte of 0x40 asks the decoder to add the field to its dynamic table, while 0x00 leaves
  // the table unchanged. Both send the name as a literal.
  return std::string(1, add_to_table ? '\x40' : '\x00') + string_literal(name) +
         string_literal(value);
}

std::string request_block(bool post, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  // Static table entries 2 and 3 are :method GET and :method POST, and 6 is :scheme http. Only
  // :path is sent as a literal.
  std::string block = indexed(post ? 3 : 2) + indexed(6) + literal(":path", path);
  for (const auto& [name, value] : fields)
    block += literal(name, value);
  return block;
}

std::uint32_t Frame::error_code() const {
  // GOAWAY carries the last stream id before its error code, so the code is read at offset 4. For
  // other frames it is read at offset 0, and a short payload yields 0.
  const std::size_t at = type == GOAWAY ? 4 : 0;
  if (payload.size() < at + 4)
    return 0;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i)
    code = (code << 8) | static_cast<std::uint8_t>(payload[at + i]);
  return code;
}

Reader::Reader(int fd) : fd_(fd) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0)
    throw std::runtime_error("inflater");
  inflater_ = inflater;
}

Reader::~Reader() {
  nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_));
}

std::optional<Frame> Reader::next() {
  for (;;) {
    // Buffered bytes are only returned once a whole frame is present. Leftover bytes stay in
    // buffer_ for the next call.
    if (buffer_.size() >= 9) {
      const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (buffer_.size() >= 9 + length) {
        Frame frame;
        frame.type = byte(3);
        frame.flags = byte(4);
        frame.stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        frame.payload = buffer_.substr(9, length);
        buffer_.erase(0, 9 + length);
        return frame;
      }
    }
    if (fd_ < 0)
      return std::nullopt;
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // End of stream or a read error ends reading with no frame, and any partial frame in buffer_
    // is dropped.
    if (n <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int Reader::status(const Frame& headers) {
  // The inflater keeps its HPACK dynamic table between calls, so every HEADERS frame must be
  // passed here in the order it arrived.
  auto* inflater = static_cast<nghttp2_hd_inflater*>(inflater_);
  auto* in = reinterpret_cast<const std::uint8_t*>(headers.payload.data());
  std::size_t left = headers.payload.size();
  int status = 0;
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, /*in_final=*/1);
    if (used < 0)
      return -1;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string name(reinterpret_cast<const char*>(field.name), field.namelen);
      if (name == ":status")
        status = std::stoi(std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return status;
    }
    // No bytes used and nothing emitted means the decoder cannot go further. The status seen so
    // far is returned, which is 0 if none was seen.
    if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT))
      return status;
  }
}

}  // namespace h2

std::size_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace testing_support
