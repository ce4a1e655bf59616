#include "util/retry_once.hpp"

#include <optional>

#include "runtime/notify.hpp"

namespace kestrune {

namespace {

// One run of the action and the callers waiting for it.
struct Round {
  rt::Notify done;
  std::optional<Result<void>> outcome;
  std::size_t waiting = 0;
};

}  // namespace

struct RetryOnce::State {
  std::mutex mutex;
  bool succeeded = false;
  std::shared_ptr<Round> running;
};

RetryOnce::RetryOnce() : state_(std::make_shared<State>()) {}

bool RetryOnce::succeeded() const {
  std::lock_guard lk(state_->mutex);
  return state_->succeeded;
}

std::size_t RetryOnce::waiting() const {
  std::lock_guard lk(state_->mutex);
  return state_->running ? state_->running->waiting : 0;
}

namespace {

// Ends the round whatever way the runner's frame goes: with the action's
// outcome, or without one when the runner was cancelled first, in which case
// a waiting caller runs the action itself.
struct RoundEnd {
  RoundEnd(std::shared_ptr<RetryOnce::State> s, std::shared_ptr<Round> r) : state(std::move(s)), round(std::move(r)) {}
  RoundEnd(const RoundEnd&) = delete;
  RoundEnd& operator=(const RoundEnd&) = delete;
  ~RoundEnd();
  std::shared_ptr<RetryOnce::State> state;
  std::shared_ptr<Round> round;
  std::optional<Result<void>> outcome;
};

}  // namespace

rt::Task<Result<void>> RetryOnce::run(Action action) const {
  for (;;) {
    std::shared_ptr<Round> round;
    std::optional<rt::Notified> woken;
    {
      std::lock_guard lk(state_->mutex);
      if (state_->succeeded) co_return Result<void>{};
      if (state_->running) {
        round = state_->running;
        ++round->waiting;
        woken.emplace(round->done.notified());
      } else {
        round = std::make_shared<Round>();
        state_->running = round;
      }
    }
    if (!woken) {
      RoundEnd end(state_, round);
      end.outcome = co_await action();
      co_return *end.outcome;
    }
    co_await woken->wait();
    {
      std::lock_guard lk(state_->mutex);
      if (round->outcome) co_return *round->outcome;
    }
    // The runner was cancelled before the action ended: run it here.
  }
}

namespace {

RoundEnd::~RoundEnd() {
  {
    std::lock_guard lk(state->mutex);
    round->outcome = outcome;
    if (outcome && *outcome) state->succeeded = true;
    state->running.reset();
  }
  round->done.notify_waiters();
}

}  // namespace

}  // namespace kestrune
