/*
 * Checks the process-wide LOGS buffer: it holds a bounded number of lines, drops the oldest first,
 * keeps lines byte for byte, and accepts writers on many threads. SetUp clears it because every
 * test shares it.
 */
#include "service/hub/log_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace service::hub {
namespace {

class LogBuffer : public ::testing::Test {
 protected:
  void SetUp() override { lock_surviving_poison(LOGS())->clear(); }
};

TEST_F(LogBuffer, KeepsTheLastHundredLinesInOrder) {
  for (int i = 1; i <= 101; ++i)
    log_message("line " + std::to_string(i));
  std::string expected;
  for (int i = 2; i <= 101; ++i)
    expected += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(read_logs(), expected);
  EXPECT_EQ(lock_surviving_poison(LOGS())->size(), LOG_CAPACITY);
}

TEST_F(LogBuffer, StoresLinesVerbatimEmptyAndRepeatedOnesIncluded) {
  log_message("a");
  log_message("");
  log_message("two\nlines");
  log_message("a");
  // read_logs joins entries with newlines, so in the joined text an embedded newline looks like a
  // line break; the size check shows there are four entries.
  EXPECT_EQ(read_logs(), "a\n\ntwo\nlines\na");
  EXPECT_EQ(lock_surviving_poison(LOGS())->size(), 4u);
}

TEST_F(LogBuffer, TakesLinesFromManyThreads) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 500; ++i)
        log_message("x");
    });
  }
  for (auto& writer : writers)
    writer.join();
  // 8 threads write 500 lines each, 4000 in all, which overflows the buffer; only the count is
  // checked because the interleaving is not fixed.
  EXPECT_EQ(lock_surviving_poison(LOGS())->size(), LOG_CAPACITY);
}

}  // namespace
}  // namespace service::hub
