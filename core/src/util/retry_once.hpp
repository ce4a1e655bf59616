#pragma once
// An action that must take effect once (a removal, an undo): the first call
// runs it, calls that arrive while it runs share its outcome, and after a
// failure the next call runs it again. Once it succeeded, every later call
// succeeds at once without running anything.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class RetryOnce {
 public:
  using Action = std::function<rt::Task<Result<void>>()>;

  RetryOnce();
  // `action` is run only when no earlier call has succeeded and none is under way.
  rt::Task<Result<void>> run(Action action) const;
  bool succeeded() const;
  // Calls waiting for the outcome of a run under way.
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
