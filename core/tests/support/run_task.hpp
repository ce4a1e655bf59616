#pragma once
// Runs a task to its end from a test's thread; a task that panics or is
// cancelled fails the test with its message.
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace test_support {

template <class T>
T run(kestrune::rt::Task<T> task) {
  auto joined = kestrune::rt::block_on(std::move(task));
  if (!joined) throw std::runtime_error("task failed: " + joined.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

}  // namespace test_support
