#include "page/disposable.hpp"

namespace kestrune {

Disposable::Disposable(Action action) : slot_(std::make_shared<Slot>()) { slot_->action = std::move(action); }

rt::Task<Result<void>> Disposable::dispose() const {
  // The action stays in the slot until it succeeded, so a failed undo can be
  // tried again; after that the slot lets go of what the action holds.
  auto slot = slot_;
  auto run = [slot]() -> rt::Task<Result<void>> {
    Action action;
    {
      std::lock_guard lk(slot->mutex);
      action = slot->action;
    }
    if (!action) co_return Result<void>{};
    auto done = co_await action();
    if (done) {
      std::lock_guard lk(slot->mutex);
      slot->action = nullptr;
    }
    co_return done;
  };
  co_return co_await slot->once.run(run);
}

}  // namespace kestrune
