#pragma once
// The one process-wide asynchronous runtime: worker threads that run every task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestrune::rt {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // Created on first use and never destroyed: worker threads must outlive every
  // static destructor that could still touch a connection at process exit.
  static Runtime& get();

  Executor executor();
  boost::asio::io_context& io() { return io_; }
  // File-system and other blocking work.
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return workers_; }

 private:
  Runtime();
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  unsigned workers_ = 0;
};

}  // namespace kestrune::rt
