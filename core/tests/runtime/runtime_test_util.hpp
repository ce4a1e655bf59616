#pragma once
// Helpers shared by the runtime tests.
#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace kestrune::rt::testing {

// Runs a test body on the runtime and blocks until it ends; a body that takes
// longer than 30 s fails the test instead of hanging it.
template <class T>
T run(Task<T> body) {
  auto r = block_on(with_timeout(std::chrono::seconds(30), std::move(body)));
  if (!r) ADD_FAILURE() << "test task failed: " << r.error().message;
  else if (!*r) ADD_FAILURE() << "test task timed out";
  if constexpr (!std::is_void_v<T>) {
    if (r && *r) return std::move(**r);
    return T{};
  }
}

// Lets other tasks run.
inline Task<void> yield() { co_await boost::asio::post(boost::asio::use_awaitable); }

}  // namespace kestrune::rt::testing
