#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// Where a byte string stops being UTF-8. `error_length` is empty when the
// input ends inside a sequence that could still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_length;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return !check_utf8(bytes).has_value();
}

// Each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The start of the character that byte `at` belongs to: back over at most
// three continuation bytes, else `at` itself (those bytes are not UTF-8).
std::size_t utf8_character_start(std::string_view text, std::size_t at);

// Strips every character with the Unicode White_Space property from both
// ends. Bytes that are not UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// A byte string quoted and escaped for a message, invalid UTF-8 as \xHH.
std::string quote_escaped(std::string_view bytes);

// Every byte is printable ASCII, the space included (0x20 to 0x7E).
bool is_visible_ascii(std::string_view text);
// The same, with horizontal tabs allowed as well.
bool is_visible_ascii_or_tab(std::string_view text);

}  // namespace service
