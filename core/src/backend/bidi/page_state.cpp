// The shared cells of a BiDi page record.
#include "backend/bidi/page.hpp"

namespace kestrune {

// The lock covers one call only, so the answer can be out of date once it returns if another
// thread inserts or erases.
bool InjectedContexts::contains(const std::string& context) const {
  std::lock_guard lk(mutex_);
  return contexts_.contains(context);
}

void InjectedContexts::insert(std::string context) {
  std::lock_guard lk(mutex_);
  contexts_.insert(std::move(context));
}

void InjectedContexts::erase(const std::string& context) {
  std::lock_guard lk(mutex_);
  contexts_.erase(context);
}

void InjectedContexts::clear() {
  std::lock_guard lk(mutex_);
  contexts_.clear();
}

void HandleContexts::remember(const std::string& reference, const std::string& context) {
  std::lock_guard lk(mutex_);
  // Remembering a known reference again replaces its context.
  contexts_[reference] = context;
}

// Returns a copy made under the lock, so a later forget or clear cannot invalidate it.
std::optional<std::string> HandleContexts::find(const std::string& reference) const {
  std::lock_guard lk(mutex_);
  auto it = contexts_.find(reference);
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

void HandleContexts::forget(const std::string& reference) {
  std::lock_guard lk(mutex_);
  contexts_.erase(reference);
}

void HandleContexts::clear() {
  std::lock_guard lk(mutex_);
  contexts_.clear();
}

BidiPageTasks::~BidiPageTasks() {
  std::lock_guard lk(mutex_);
  if (task_) task_->abort();
}

// The check and the store share one lock, so of two racing starts one keeps its task; the other's
// is aborted and gets false.
bool BidiPageTasks::start(rt::JoinHandle<void> task) {
  std::lock_guard lk(mutex_);
  if (task_) {
    task.abort();
    return false;
  }
  task_ = std::move(task);
  return true;
}

bool BidiPageTasks::running() const {
  std::lock_guard lk(mutex_);
  // True once a start has succeeded, even if that task has since finished.
  return task_.has_value();
}

}  // namespace kestrune
