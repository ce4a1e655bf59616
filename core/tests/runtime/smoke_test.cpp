/*
 * Checks that a callable posted to the runtime's executor runs, blocking on its future.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

TEST(Runtime, RunsPostedWork) {
  std::promise<int> p;
  boost::asio::post(kestrune::rt::Runtime::get().executor(), [&] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}
