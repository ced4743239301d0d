/*
 * Checks that async_run_blocking, when the pool refuses a task by throwing from submit, answers
 * through the work's error handler with the exception's text. It also checks that this answer
 * arrives through the completion's executor on a later turn of the loop, not from inside the call.
 */
#include "service/http/blocking_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <system_error>

namespace service::http {
namespace {

// A pool that cannot start any work, as when no thread can be created.
struct RefusingPool {
  template <class F>
  void submit(F&&) {
    // The error std::thread reports when no thread can be made; submit_serial ends in the same
    // throw.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread");
  }
  template <class F>
  void submit_serial(F&&) {
    submit([] {});
  }
};

TEST(BlockingCall, ARefusedHandOffCompletesLaterOnTheCallersLoopNeverInline) {
  boost::asio::io_context loop;
  RefusingPool pool;
  std::optional<Response> answered;
  // True only while the posting handler runs; the completion copies it, so true would mean it ran
  // inside async_run_blocking.
  bool initiating = true;
  bool ran_inline = false;
  BlockingWork work{[]() -> std::variant<Response, ExclusiveStep> { return Response{}; },
                    [](const std::string& error) {
                      Response response;
                      response.status = 500;
                      response.body = error;
                      return response;
                    }};
  // Started from a handler running on the loop, as a session starts it.
  boost::asio::post(loop, [&] {
    async_run_blocking(pool, std::move(work), Drain::Hold(),
                       boost::asio::bind_executor(loop, [&](Response response) {
                         ran_inline = initiating;
                         answered = std::move(response);
                       }));
    initiating = false;
  });
  loop.run();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(ran_inline);
  // The error handler sets 500 and puts EAGAIN's message text into the body.
  EXPECT_EQ(answered->status, 500u);
  EXPECT_NE(answered->body.find("Resource temporarily unavailable"), std::string::npos)
      << answered->body;
}

}  // namespace
}  // namespace service::http
