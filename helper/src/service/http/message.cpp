/*
 * Case-blind header-name matching and whitespace trimming, which the request head's lookups and
 * the response's header setter use to find headers by name.
 */
#include "service/http/message.hpp"

#include <algorithm>

namespace service::http {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folds only ASCII A to Z; every other byte, non-ASCII ones included, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_optional_whitespace(std::string_view text) {
  // Strips spaces and tabs only, so an all-blank value becomes empty.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> found;
  // Scans every header, so a repeated name yields all its values in arrival order.
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name))
      found.push_back(header.value);
  }
  return found;
}

std::optional<std::string_view> RequestHead::first(std::string_view name) const {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name))
      return header.value;
  }
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  // Replaces the first case-blind match in place, keeping its position and its stored name;
  // otherwise the header goes at the end.
  for (auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) {
      header.value = std::move(value);
      return;
    }
  }
  // Room for the two a session adds (content-length, connection), so the
  // reply's headers are allocated once.
  if (headers.empty())
    headers.reserve(4);
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace service::http
