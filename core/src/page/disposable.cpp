#include "page/disposable.hpp"

namespace kestrune {

Disposable::Disposable(Action action) : slot_(std::make_shared<Slot>()) { slot_->action = std::move(action); }

rt::Task<Result<void>> Disposable::dispose() const {
  Action action;
  {
    std::lock_guard lk(slot_->mutex);
    action = std::exchange(slot_->action, nullptr);
  }
  if (!action) co_return Result<void>{};
  co_return co_await action();
}

}  // namespace kestrune
