#pragma once
// Names shared by every part of the asynchronous runtime.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrune::rt {

using Executor = boost::asio::any_io_executor;
// A C++20 coroutine task run by the shared runtime.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The other side of a channel is gone (and, for receivers, nothing is left).
struct Closed {
  bool operator==(const Closed&) const = default;
};

enum class TryRecvError { Empty, Closed };

// with_timeout/with_deadline: the deadline passed before the operation ended.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

}  // namespace kestrune::rt
