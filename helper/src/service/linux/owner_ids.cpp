/*
 * Parses user and group IDs. parse_unsigned_id is the strict digit parser. parse_owner_id trims
 * whitespace and rejects 0. read_id_env applies parse_owner_id to an environment variable after
 * checking that it is UTF-8, and owner_from_env reads the UID and then the GID, returning the
 * first error.
 */
#include "service/linux/owner_ids.hpp"

#include "common/utf8.hpp"

#include <cstdlib>

namespace service::linux {

// Whitespace is not trimmed here, so " 7" fails, while "007" gives 7.
Result<std::uint32_t> parse_unsigned_id(std::string_view text) {
  if (text.empty())
    return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+')
    digits.remove_prefix(1);
  if (digits.empty())
    return Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return Error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The 64-bit total is checked after every digit, so it cannot wrap: "4294967296" fails on its
    // last digit.
    if (value > 0xFFFFFFFFull)
      return Error("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> parse_owner_id(std::string_view text) {
  auto value = parse_unsigned_id(trim_unicode_whitespace(text));
  if (!value)
    return Error("expected an unsigned ID", std::move(value.error()));
  // Root is refused as an owner, so an Owner built here never holds 0.
  if (*value == 0)
    return Error("expected a non-root ID");
  return *value;
}

Result<std::uint32_t> read_id_env(const char* name) {
  const std::string not_set = std::string(name) + " is not set";
  const char* raw = std::getenv(name);
  if (raw == nullptr)
    return Error(not_set, Error("environment variable not found"));
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) {
    return Error(not_set,
                 Error("environment variable was not valid unicode: " + quote_escaped(value)));
  }
  auto id = parse_owner_id(value);
  if (!id)
    return Error(std::string(name) + " is not a usable ID", std::move(id.error()));
  return *id;
}

Result<Owner> owner_from_env() {
  auto uid = read_id_env(OWNER_UID_ENV);
  if (!uid)
    return uid.error();
  auto gid = read_id_env(OWNER_GID_ENV);
  if (!gid)
    return gid.error();
  return Owner{*uid, *gid};
}

}  // namespace service::linux
