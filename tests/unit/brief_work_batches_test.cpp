#include "service/http/brief_work_batches.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace service::http {
namespace {

Response reply_with(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

// Answers `name`; throws when it is "throws", and hands on to an exclusive
// step when it is "steps".
BlockingWork work_named(std::string name, bool brief) {
  BlockingWork work{[name]() -> std::variant<Response, ExclusiveStep> {
                      if (name == "throws")
                        throw std::runtime_error("no luck");
                      if (name == "steps")
                        return ExclusiveStep([] { return reply_with("stepped"); });
                      return reply_with(name);
                    },
                    [](const std::string& error) { return reply_with("failed: " + error); }};
  work.brief = brief;
  return work;
}

// A pool of no threads: its work runs only when the test says, so what was
// handed over as one task can be counted.
struct Harness {
  boost::asio::io_context loop;
  runtime::BlockingPool pool{0};
  std::vector<std::string> answered;

  // Hands these over from one handler, as requests of one pass of the loop.
  void hand_over(const std::vector<std::pair<std::string, bool>>& works) {
    boost::asio::post(loop, [this, works] {
      for (const auto& [name, brief] : works) {
        run_on_pool(loop, pool, work_named(name, brief), Drain::Hold(),
                    [this](Response response) { answered.push_back(response.body); });
      }
    });
    loop.poll();
    loop.restart();
  }
  std::size_t run_pool_tasks() {
    const std::size_t ran = pool.run_queued();
    loop.poll();
    loop.restart();
    return ran;
  }
};

TEST(BriefWorkBatches, BriefWorkOfOnePassSharesOnePoolTaskAndOtherWorkHasItsOwn) {
  Harness harness;
  harness.hand_over({{"a", true}, {"slow 1", false}, {"b", true}, {"slow 2", false}, {"c", true}});
  EXPECT_TRUE(harness.answered.empty());
  // One task for a, b and c, one for each of the others.
  EXPECT_EQ(harness.run_pool_tasks(), 3u);
  const std::vector<std::string> slow_first{"slow 1", "slow 2", "a", "b", "c"};
  EXPECT_EQ(harness.answered, slow_first);
}

// What is handed over while a task is on its way joins it: one wake-up.
TEST(BriefWorkBatches, WorkHandedOverBeforeTheTaskRunsJoinsIt) {
  Harness harness;
  std::vector<std::pair<std::string, bool>> works;
  for (std::size_t i = 0; i <= BriefWorkBatches::MAX_BATCH; ++i)
    works.emplace_back(std::to_string(i), true);
  harness.hand_over(works);
  harness.hand_over({{"later", true}});
  EXPECT_EQ(harness.run_pool_tasks(), 1u);
  works.emplace_back("later", true);
  ASSERT_EQ(harness.answered.size(), works.size());
  for (std::size_t i = 0; i < works.size(); ++i)
    EXPECT_EQ(harness.answered[i], works[i].first);
  // Once it has finished, the next hand-over starts a task again.
  harness.hand_over({{"again", true}});
  EXPECT_EQ(harness.run_pool_tasks(), 1u);
  EXPECT_EQ(harness.answered.back(), "again");
}

// Real pool threads take while the loop hands over: every reply comes back
// once, in order.
TEST(BriefWorkBatches, ALoopAndPoolThreadsHandOverAndReplyConcurrently) {
  boost::asio::io_context loop;
  runtime::BlockingPool pool(4);
  constexpr int kPasses = 200;
  constexpr int kPerPass = 7;
  std::vector<std::string> answered;
  for (int pass = 0; pass < kPasses; ++pass) {
    boost::asio::post(loop, [&, pass] {
      for (int i = 0; i < kPerPass; ++i) {
        run_on_pool(loop, pool, work_named(std::to_string(pass * kPerPass + i), true),
                    Drain::Hold(), [&](Response response) {
                      answered.push_back(response.body);
                      if (answered.size() == kPasses * kPerPass)
                        loop.stop();
                    });
      }
    });
  }
  auto keep_running = boost::asio::make_work_guard(loop);
  loop.run();
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kPasses * kPerPass));
  for (std::size_t i = 0; i < answered.size(); ++i)
    EXPECT_EQ(answered[i], std::to_string(i));
}

// One item's failure is its own: the others in its batch are answered.
TEST(BriefWorkBatches, AFailingOrSteppingItemDoesNotDisturbTheOthers) {
  Harness harness;
  harness.hand_over({{"a", true}, {"throws", true}, {"steps", true}, {"b", true}});
  harness.run_pool_tasks();
  const std::vector<std::string> expected{"a", "failed: no luck", "b", "stepped"};
  EXPECT_EQ(harness.answered, expected);
}

}  // namespace
}  // namespace service::http
