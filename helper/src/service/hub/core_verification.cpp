/*
 * Finds the Core executable beside the helper, checks it, and validates the socket address and
 * session ID of a start request. verify_core opens the directory, then the file through that
 * directory handle, requires that only root can change either, and hashes the file through the
 * same descriptor against CORE_SHA256. The returned VerifiedCore keeps both descriptors open, so
 * later steps act on exactly what was checked.
 */
#include "service/hub/core_verification.hpp"

#include "common/executable_path.hpp"
#include "common/parent_directory.hpp"
#include "common/read_some.hpp"
#include "service/hub/core_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace service::hub {

namespace {

// True only when root owns the file and neither the group nor the other write bit is set; the
// owner's own mode bits are not looked at.
bool only_root_can_change(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<std::string> core_path() {
  auto helper = executable_path();
  if (!helper)
    return helper.error();
  return core_path_beside(*helper);
}

Result<std::string> core_path_beside(const std::string& helper) {
  auto parent = parent_directory(helper);
  if (!parent)
    return Error("helper executable has no parent directory");
  // An empty parent yields the bare CORE_FILE_NAME. A parent that already ends in '/', such as
  // "/", gets no second slash.
  if (!parent->empty() && !parent->ends_with('/'))
    *parent += '/';
  return Result<std::string>(boost::system::in_place_value, *parent + CORE_FILE_NAME);
}

Result<std::string> sha256_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 is not available");
  }
  std::array<char, 4096> buffer;
  // Reads until read_some reports 0 bytes; a read error ends the hash with that error.
  for (;;) {
    auto count = read_some(fd, buffer);
    if (!count)
      return count.error();
    if (*count == 0)
      break;
    EVP_DigestUpdate(context.get(), buffer.data(), *count);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each digest byte becomes two lowercase hex characters, high nibble first, so 0xA7 becomes "a7"
  // and the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

Result<VerifiedCore> verify_core() {
  auto path = core_path();
  if (!path)
    return path.error();
  auto directory = parent_directory(*path);
  if (!directory)
    return Error("Core executable has no parent directory");
  // The directory is opened once and the Core inside it: the launch then
  // executes this very file in this very directory, whatever their paths
  // name by then.
  UniqueFd folder(
      ::open(directory->empty() ? "." : directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return Error::last_os();
  UniqueFd file(::openat(folder.get(), CORE_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file)
    return Error::last_os();
  // If anyone but root could change the file or its directory, they could
  // change what is hashed while it is read, or before it runs.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return Error::last_os();
  if (!only_root_can_change(status)) {
    return Error("Core executable must be owned by root and not writable by group or others");
  }
  // The same stat buffer is reused for the directory, after the file's result has been checked.
  if (::fstat(folder.get(), &status) != 0)
    return Error::last_os();
  if (!only_root_can_change(status)) {
    return Error("Core directory must be owned by root and not writable by group or others");
  }
  auto digest = sha256_of(file.get());
  if (!digest)
    return digest.error();
  // The comparison is exact, so the text must match CORE_SHA256 in case as well.
  if (*digest != CORE_SHA256)
    return Error("Core executable SHA256 mismatch");
  return VerifiedCore{std::move(*path), std::move(*directory), std::move(file), std::move(folder)};
}

bool is_valid_core_address(std::string_view address) {
  constexpr std::string_view kPrefix = "/tmp/KorvaneVeskSocket_";
  constexpr std::string_view kSuffix = ".sock";
  if (!address.starts_with(kPrefix) || !address.ends_with(kSuffix))
    return false;
  // Guards the subtraction below: matching both affixes does not by itself prove the string holds
  // both of them end to end.
  if (address.size() < kPrefix.size() + kSuffix.size())
    return false;
  const auto digits =
      address.substr(kPrefix.size(), address.size() - kPrefix.size() - kSuffix.size());
  // The run between the affixes must be 1 to 10 ASCII digits, as in "…Socket_1000.sock", which
  // gives "1000". An empty run or an 11-digit run fails.
  if (digits.empty() || digits.size() > 10)
    return false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool is_valid_session_id(std::string_view session_id) {
  // Exactly 32 lowercase hex characters; uppercase letters are refused.
  if (session_id.size() != 32)
    return false;
  for (char c : session_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

Result<void> check_core_socket(std::string_view address, std::uint32_t owner_uid) {
  const std::string path(address);
  struct stat status {};
  // lstat judges a symbolic link at the address as the link itself, so it fails the socket test. A
  // missing path returns the OS error.
  if (::lstat(path.c_str(), &status) != 0)
    return Error::last_os();
  if (!S_ISSOCK(status.st_mode) || status.st_uid != owner_uid) {
    return Error("Core address is not a socket owned by the Helper owner");
  }
  return {};
}

}  // namespace service::hub
