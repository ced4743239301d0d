/*
 * Validates, repairs, trims and quotes UTF-8 byte strings. Validation, lossy decoding, trimming
 * and escaping all read through next_sequence, which either decodes one sequence from its lead
 * byte or says how many bytes form the part to reject, so they agree on where bad input starts and
 * ends. Trimming at the end first steps back to a character start, then decodes forward from
 * there.
 */
#include "common/utf8.hpp"

#include <cstdio>

namespace service {

namespace {

// The UTF-8 bytes of U+FFFD, appended once for each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The valid sequence at `at` with its code point, or, when there is none,
// how many bytes form the maximal subpart that has to be replaced (at least
// one).
struct Sequence {
  std::size_t length;
  bool valid;
  bool truncated;  // ran into the end of the input
  char32_t code_point = 0;
};

Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return {1, true, false, lead};
  std::size_t width = 0;
  // Only the second byte's range narrows: E0 needs A0 or above and F0 needs 90 or above to shut
  // out overlong forms, ED stops at 9F to shut out surrogates, and F4 stops at 8F to stay within
  // U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    // C0, C1 and F5 to FF never start a sequence, and 80 to BF here are stray continuation bytes.
    return {1, false, false};
  }
  // The lead keeps 7 minus width bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t code_point = lead & (0x7F >> width);
  std::size_t length = 1;
  for (; length < width; ++length) {
    if (at + length >= bytes.size())
      return {length, false, true};
    const unsigned char next = byte(at + length);
    const unsigned char lo = length == 1 ? low : 0x80;
    const unsigned char hi = length == 1 ? high : 0xBF;
    // The bad byte is not counted, so it starts the next sequence: E2 41 gives length 1, and 41 is
    // then read again as ASCII.
    if (next < lo || next > hi)
      return {length, false, false};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {width, true, false, code_point};
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool all_visible_ascii(std::string_view text, bool tab_allowed) {
  for (unsigned char c : text) {
    // A tab passes only when allowed, and any byte from 0x80 up fails.
    if (!(tab_allowed && c == '\t') && (c < 32 || c > 126))
      return false;
  }
  return true;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_length) {
    return "invalid utf-8 sequence of " + std::to_string(*error_length) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid) {
      if (sequence.truncated)
        return Utf8Error{at, std::nullopt};
      return Utf8Error{at, sequence.length};
    }
    at += sequence.length;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Valid runs are copied whole; only what is not UTF-8 is replaced.
  std::size_t run = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid) {
      // For 61 FF 62 this flushes 61, adds one replacement and resumes the run at index 2, so the
      // result is a, U+FFFD, b.
      text.append(bytes.substr(run, at - run));
      text.append(kReplacement);
      run = at + sequence.length;
    }
    at += sequence.length;
  }
  text.append(bytes.substr(run));
  return text;
}

std::size_t utf8_character_start(std::string_view text, std::size_t at) {
  // Tries at, at-1, at-2 and at-3, stopping early at index 0; if all of them are continuation
  // bytes, at is returned.
  for (std::size_t start = at; at - start < 4; --start) {
    if (!is_continuation(text[start]))
      return start;
    if (start == 0)
      break;
  }
  return at;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const Sequence first = next_sequence(text, 0);
    if (!first.valid || !is_white_space(first.code_point))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    const std::size_t start = utf8_character_start(text, text.size() - 1);
    const Sequence last = next_sequence(text, start);
    // For C3 A9 80 the start found is 0, but its sequence covers only two of the three bytes, so
    // trimming stops.
    if (!last.valid || !is_white_space(last.code_point) || start + last.length != text.size())
      break;
    text.remove_suffix(last.length);
  }
  return text;
}

std::string quote_escaped(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid) {
      for (std::size_t i = 0; i < sequence.length; ++i) {
        char escape[8];
        // Each byte of an invalid subpart is written separately as \xHH.
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[at + i]));
        out += escape;
      }
      at += sequence.length;
      continue;
    }
    const char32_t c = sequence.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.append(bytes.substr(at, sequence.length));
        }
    }
    at += sequence.length;
  }
  out += '"';
  return out;
}

bool is_visible_ascii(std::string_view text) {
  return all_visible_ascii(text, false);
}

bool is_visible_ascii_or_tab(std::string_view text) {
  return all_visible_ascii(text, true);
}

}  // namespace service
