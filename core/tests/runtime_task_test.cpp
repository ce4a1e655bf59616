/*
 * Drives coroutine tasks from a plain thread through block_on, checking that results and escaped
 * exceptions both come back in the returned value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace rt = kestrune::rt;
using namespace std::chrono_literals;

namespace {

rt::Task<int> answer() {
  co_await rt::sleep(1ms);
  co_return 42;
}

rt::Task<int> fails() {
  co_await rt::sleep(1ms);
  throw std::runtime_error("boom");
}

}  // namespace

TEST(RuntimeTask, BlockOnAndJoinReturnValues) {
  EXPECT_EQ(rt::block_on(answer()).value(), 42);
  // Both children are spawned before either is joined, so their sleeps can overlap; the sum is 42
  // + 42 = 84.
  auto r = rt::block_on([]() -> rt::Task<int> {
    auto a = rt::spawn(answer());
    auto b = rt::spawn(answer());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return *ra + *rb;
  }());
  EXPECT_EQ(r.value(), 84);
}

TEST(RuntimeTask, EscapedExceptionBecomesAFailureNotATermination) {
  auto r = rt::block_on(fails());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Panic);
  EXPECT_EQ(r.error().message, "boom");
}
