/*
 * Batches brief blocking work per loop: add() gathers items in waiting_ on the loop, and
 * hand_over() moves them into the shared Handed list, starting one pool task (take_all) only when
 * none is already taking. That task takes MAX_BATCH items at a time, runs each (run), and posts
 * every batch's replies back to the loop as one handler (reply). Items whose work turns out to
 * need an exclusive step leave the batch for async_run_blocking.
 */
#include "service/http/brief_work_batches.hpp"

#include "service/http/blocking_call.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>

namespace service::http {

namespace asio = boost::asio;

BriefWorkBatches::BriefWorkBatches(asio::execution_context& loop)
    : asio::execution_context::service(loop), loop_(static_cast<asio::io_context&>(loop)) {}

void BriefWorkBatches::add(runtime::BlockingPool& pool, BlockingWork work, Drain::Hold hold,
                           std::function<void(Response)> done) {
  // Overwritten on each add; a hand-over submits to whichever pool was passed last.
  pool_ = &pool;
  waiting_.push_back({std::move(work), std::move(hold), std::move(done), Response()});
  // With MAX_BATCH 32, the 32nd waiting item hands the batch over at once; the hand-over already
  // posted later finds waiting_ empty or holding only newer items.
  if (waiting_.size() >= MAX_BATCH) {
    hand_over();
    return;
  }
  // Posted behind the handlers already queued, and once more behind what
  // the loop's next look at its sockets brings: the requests of this pass,
  // and those that came in answer to this pass's replies, join the batch.
  if (!hand_over_posted_) {
    // At most one double post is pending; the flag is cleared before hand_over so that later adds
    // post again.
    hand_over_posted_ = true;
    asio::post(loop_, [this] {
      asio::post(loop_, [this] {
        hand_over_posted_ = false;
        hand_over();
      });
    });
  }
}

void BriefWorkBatches::hand_over() {
  if (waiting_.empty())
    return;
  {
    std::lock_guard lock(handed_->mutex);
    handed_->items.insert(handed_->items.end(), std::make_move_iterator(waiting_.begin()),
                          std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    // A task on its way takes these as well.
    if (std::exchange(handed_->taking, true))
      return;
  }
  auto& pool = *pool_;
  try {
    // The work guard keeps the loop running while the task may still post replies, and the shared
    // Handed outlives this service.
    pool.submit([handed = handed_, &pool, &loop = loop_,
                 keep_running = asio::make_work_guard(loop_)] { take_all(*handed, pool, loop); });
  } catch (...) {
    // The pool refused the task: the items are taken back, taking is cleared so that a later
    // hand-over tries again, and each gets its on_failure reply.
    auto refused = std::make_shared<Batch>();
    {
      std::lock_guard lock(handed_->mutex);
      refused->swap(handed_->items);
      handed_->taking = false;
    }
    const auto failure = describe_failure(std::current_exception());
    for (auto& item : *refused)
      item.reply = item.work.on_failure(failure);
    reply(std::move(refused), loop_);
  }
}

void BriefWorkBatches::take_all(Handed& handed, runtime::BlockingPool& pool,
                                asio::io_context& loop) {
  for (;;) {
    auto batch = std::make_shared<Batch>();
    {
      std::lock_guard lock(handed.mutex);
      if (handed.items.empty()) {
        // Cleared under the same lock as the emptiness check: a hand-over appending after this
        // sees false and submits a new task, one appending before is taken by this loop.
        handed.taking = false;
        return;
      }
      // For example, 40 handed items give a batch of 32, then one of 8, then the empty check ends
      // the task.
      const auto count = static_cast<std::ptrdiff_t>(std::min(handed.items.size(), MAX_BATCH));
      const auto first = handed.items.begin();
      batch->assign(std::make_move_iterator(first), std::make_move_iterator(first + count));
      handed.items.erase(first, first + count);
    }
    run(*batch, pool, loop);
    reply(std::move(batch), loop);
  }
}

void BriefWorkBatches::run(Batch& batch, runtime::BlockingPool& pool, asio::io_context& loop) {
  for (auto& item : batch) {
    std::variant<Response, ExclusiveStep> outcome;
    try {
      outcome = item.work.run();
    } catch (...) {
      item.reply = item.work.on_failure(describe_failure(std::current_exception()));
      continue;
    }
    if (auto* ready = std::get_if<Response>(&outcome)) {
      item.reply = std::move(*ready);
      continue;
    }
    // Not brief after all: its exclusive step waits for its turn on its own.
    auto step = std::move(std::get<ExclusiveStep>(outcome));
    // The run returns the step itself, so async_run_blocking queues it serially at once.
    BlockingWork rest{
        [step = std::move(step)]() -> std::variant<Response, ExclusiveStep> { return step; },
        std::move(item.work.on_failure)};
    async_run_blocking(pool, std::move(rest), std::move(item.hold),
                       asio::bind_executor(loop, std::move(item.done)));
    // Its reply comes through async_run_blocking, so reply skips it.
    item.done = nullptr;
  }
}

void BriefWorkBatches::reply(std::shared_ptr<Batch> batch, asio::io_context& loop) {
  // The holds are released when this returns, only after the replies are posted.
  std::vector<Drain::Hold> holds;
  holds.reserve(batch->size());
  for (auto& item : *batch)
    holds.push_back(std::move(item.hold));
  asio::post(loop, [batch = std::move(batch)] {
    for (auto& item : *batch) {
      if (item.done)
        item.done(std::move(item.reply));
    }
  });
}

void BriefWorkBatches::shutdown() {
  // Items not yet handed over are dropped with their holds; their callbacks are not called.
  waiting_.clear();
}

void run_on_pool(asio::io_context& loop, runtime::BlockingPool& pool, BlockingWork work,
                 Drain::Hold hold, std::function<void(Response)> done) {
  if (work.brief) {
    asio::use_service<BriefWorkBatches>(loop).add(pool, std::move(work), std::move(hold),
                                                  std::move(done));
    return;
  }
  async_run_blocking(pool, std::move(work), std::move(hold),
                     asio::bind_executor(loop, std::move(done)));
}

}  // namespace service::http
