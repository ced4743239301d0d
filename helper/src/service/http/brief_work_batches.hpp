#pragma once

#include "service/http/drain.hpp"
#include "service/http/message.hpp"
#include "service/runtime/blocking_pool.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace service::http {

// Brief blocking work (BlockingWork::brief, a few system calls) is handed
// to the pool in batches: what the loop reaches in one pass of its handlers
// is handed over at once, and one pool task a loop takes what was handed
// over, MAX_BATCH at a time, until nothing is left, so that what comes
// while it runs needs no other wake-up. The replies of each batch come back
// to the loop as one handler. A burst of such requests so costs a wake-up
// each way per batch instead of one per request. Used on its loop only.
class BriefWorkBatches final : public boost::asio::execution_context::service {
 public:
  using key_type = BriefWorkBatches;
  static inline boost::asio::execution_context::id id;

  explicit BriefWorkBatches(boost::asio::execution_context& loop);

  void add(runtime::BlockingPool& pool, BlockingWork work, Drain::Hold hold,
           std::function<void(Response)> done);

  // Past this many, a batch is handed over at once and a reply comes back
  // before more work is done, so that no request waits behind a long line.
  static constexpr std::size_t MAX_BATCH = 32;

 private:
  struct Item {
    BlockingWork work;
    Drain::Hold hold;
    std::function<void(Response)> done;
    Response reply;
  };

  using Batch = std::vector<Item>;
  // What the loop handed over and no pool task has taken yet.
  struct Handed {
    std::mutex mutex;
    Batch items;
    bool taking = false;  // a pool task is on its way or running
  };

  void hand_over();
  // On a pool thread: batches of what was handed over until nothing is left.
  static void take_all(Handed& handed, runtime::BlockingPool& pool, boost::asio::io_context& loop);
  // On a pool thread: each item's work, in order.
  static void run(Batch& batch, runtime::BlockingPool& pool, boost::asio::io_context& loop);
  // The replies to the loop in one handler; the holds let go once they are on their way.
  static void reply(std::shared_ptr<Batch> batch, boost::asio::io_context& loop);
  void shutdown() override;

  boost::asio::io_context& loop_;
  runtime::BlockingPool* pool_ = nullptr;
  Batch waiting_;
  bool hand_over_posted_ = false;
  std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
};

// Runs `work` on the pool, brief work in its loop's batch and any other as
// a pool task of its own (async_run_blocking), so that work that may take
// long never holds up another request. `done` runs on `loop`.
void run_on_pool(boost::asio::io_context& loop, runtime::BlockingPool& pool, BlockingWork work,
                 Drain::Hold hold, std::function<void(Response)> done);

}  // namespace service::http
