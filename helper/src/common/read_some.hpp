#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <span>

namespace service {

// One read(2) into `buffer`, repeated while a signal interrupts it: how many
// bytes came (0 at the end of input), or the error.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

}  // namespace service
