#pragma once
// A registration that can be undone once.
#include <functional>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "util/retry_once.hpp"

namespace kestrune {

class Disposable {
 public:
  using Action = std::function<rt::Task<Result<void>>()>;
  explicit Disposable(Action action);
  // Runs the undo action the first time; calls made while it runs share its
  // outcome. After a failure the next call runs it again; once it succeeded,
  // later calls succeed at once.
  rt::Task<Result<void>> dispose() const;

 private:
  struct Slot {
    std::mutex mutex;
    Action action;
    RetryOnce once;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace kestrune
