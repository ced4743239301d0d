/*
 * Tests the allocator table that Nghttp2Memory gives to nghttp2, calling each function pointer
 * with mem_user_data. A 100-byte block is not mapped while an 8192-byte one is, and the mapped
 * count tracks it through realloc and free. calloc returns zeroed memory and refuses an
 * overflowing size. After written(), the pages of a 16384-byte block are given back while an
 * 8192-byte block is kept, no more than once a second.
 */
#include "service/http/nghttp2_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace service::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Nghttp2Memory, LargeBlocksAreMappedAndKeepTheirBytesWhenTheyMove) {
  Nghttp2Memory memory;
  nghttp2_mem table = memory.table();
  void* small = table.malloc(100, table.mem_user_data);
  EXPECT_EQ(memory.mapped_blocks(), 0u);
  auto* large = static_cast<char*>(table.malloc(8192, table.mem_user_data));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(memory.mapped_blocks(), 1u);
  std::memset(large, 'x', 8192);
  // Grown and shrunk, a mapped block keeps what fits.
  auto* grown = static_cast<char*>(table.realloc(large, 20000, table.mem_user_data));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(std::all_of(grown, grown + 8192, [](char c) { return c == 'x'; }));
  auto* shrunk = static_cast<char*>(table.realloc(grown, 5000, table.mem_user_data));
  EXPECT_TRUE(std::all_of(shrunk, shrunk + 5000, [](char c) { return c == 'x'; }));
  EXPECT_EQ(memory.mapped_blocks(), 1u);
  table.free(shrunk, table.mem_user_data);
  table.free(small, table.mem_user_data);
  EXPECT_EQ(memory.mapped_blocks(), 0u);
}

TEST(Nghttp2Memory, ZeroedBlocksAreZeroAndAnOverflowingCountIsRefused) {
  Nghttp2Memory memory;
  nghttp2_mem table = memory.table();
  for (const std::size_t count : {10u, 10000u}) {
    auto* block = static_cast<std::uint8_t*>(table.calloc(count, 4, table.mem_user_data));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + count * 4, [](std::uint8_t b) { return b == 0; }));
    table.free(block, table.mem_user_data);
  }
  // (SIZE_MAX / 2) * 4 overflows size_t; calloc must return null instead of allocating the small
  // wrapped size.
  EXPECT_EQ(table.calloc(SIZE_MAX / 2, 4, table.mem_user_data), nullptr);
}

TEST(Nghttp2Memory, IdleFrameBufferPagesAreGivenBackAtMostOnceASecond) {
  Nghttp2Memory memory;
  nghttp2_mem table = memory.table();
  auto* frame_buffer = static_cast<char*>(table.malloc(16384, table.mem_user_data));
  auto* table_block = static_cast<char*>(table.malloc(8192, table.mem_user_data));
  std::memset(frame_buffer, 'f', 16384);
  std::memset(table_block, 't', 8192);
  const auto now = Clock::now();

  // No write has been recorded yet, so nothing is given back.
  memory.release_idle_pages(now);  // nothing written yet
  EXPECT_EQ(frame_buffer[0], 'f');
  memory.written();
  memory.release_idle_pages(now);
  // Pages that were given back read as zero, which is how the test sees the release.
  EXPECT_EQ(frame_buffer[0], 0) << "given back";
  EXPECT_EQ(table_block[0], 't') << "a smaller block holds state: kept";

  std::memset(frame_buffer, 'f', 16384);
  memory.written();
  // Only 500ms after the last release, so the once-a-second limit keeps the pages.
  memory.release_idle_pages(now + 500ms);
  EXPECT_EQ(frame_buffer[0], 'f') << "within the second";
  memory.release_idle_pages(now + 1500ms);
  EXPECT_EQ(frame_buffer[0], 0);
  table.free(frame_buffer, table.mem_user_data);
  table.free(table_block, table.mem_user_data);
}

}  // namespace
}  // namespace service::http
