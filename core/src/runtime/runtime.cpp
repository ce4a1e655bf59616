#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace kestrune::rt {

Runtime& Runtime::get() {
  static Runtime* instance = new Runtime();
  return *instance;
}

Runtime::Runtime() : blocking_(4) {
  workers_ = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  auto guard = new auto(boost::asio::make_work_guard(io_));
  (void)guard;
  for (unsigned i = 0; i < workers_; ++i) {
    std::thread([this] { io_.run(); }).detach();
  }
}

Executor Runtime::executor() { return io_.get_executor(); }

}  // namespace kestrune::rt
