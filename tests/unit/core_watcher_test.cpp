#include "service/hub/core_watcher.hpp"
#include "service/hub/log_buffer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace service::hub {
namespace {

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { lock_surviving_poison(LOGS())->clear(); }
  LogLines lines() { return *lock_surviving_poison(LOGS()); }
};

TEST_F(Relay, SplitsLinesAcrossReadsAndDropsOneCarriageReturn) {
  StderrRelay relay;
  EXPECT_TRUE(relay.feed("one\r\n\ntw"));
  EXPECT_TRUE(relay.feed("o\r\r\nth"));
  relay.finish();
  EXPECT_EQ(lines(), (LogLines{"one", "", "two\r", "th"}));
}

TEST_F(Relay, StopsAtALineThatIsNotUtf8) {
  StderrRelay relay;
  EXPECT_FALSE(relay.feed("good\nbad\xFF\nlater\n"));
  EXPECT_FALSE(relay.feed("more\n"));
  relay.finish();
  EXPECT_EQ(lines(), (LogLines{"good"}));
}

TEST_F(Relay, CutsAnOverlongLineAtCharacterBoundaries) {
  StderrRelay relay;
  // "é" is two bytes; the bound falls in the middle of one.
  std::string text = std::string(MAX_RELAYED_LINE - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_TRUE(relay.feed(text));
  EXPECT_TRUE(relay.feed("\n"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], std::string(MAX_RELAYED_LINE - 1, 'a'));
  EXPECT_EQ(logged[1], "\xC3\xA9tail");
}

TEST_F(Relay, AnOverlongRunThatIsNotUtf8StopsTheRelay) {
  StderrRelay relay;
  // No character starts anywhere in it, so there is no boundary to cut at.
  EXPECT_FALSE(relay.feed(std::string(MAX_RELAYED_LINE + 1, '\x80')));
  EXPECT_FALSE(relay.feed("later\n"));
  EXPECT_EQ(lines(), LogLines{});
}

TEST_F(Relay, EndOfInputWithoutBytesAddsNoLine) {
  StderrRelay relay;
  EXPECT_TRUE(relay.feed("whole\n"));
  relay.finish();
  EXPECT_EQ(lines(), (LogLines{"whole"}));
}

// Whatever the Core writes after the relay has stopped must still be read:
// a closed pipe would kill it with SIGPIPE.
TEST_F(Relay, TheWatcherReadsOnAfterTheRelayHasStopped) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::thread watcher(watch_core, std::string("0123456789abcdef0123456789abcdef"),
                      UniqueFd(ends[0]));
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const auto write_all = [&ends](const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
      if (n < 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  EXPECT_TRUE(write_all("good\nbad\xFF\n"));
  // Far more than a pipe holds: only a reader lets all of it through.
  EXPECT_TRUE(write_all(std::string(1 << 20, 'x') + "\nlater\n")) << std::strerror(errno);
  ::close(ends[1]);
  watcher.join();
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(lines(), LogLines{"good"});
}

}  // namespace
}  // namespace service::hub
