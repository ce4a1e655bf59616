#pragma once
// The page's subresource requests that have started and not yet finished or
// failed, as the page's network events report them. Document requests of
// frames are left out: an out-of-process frame's document request starts in the
// parent's session and ends in the frame's own, so the parent would never see
// it end.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kestrune {

class RequestsInFlight {
 public:
  void started(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    ids_.insert(request_id);
  }
  void ended(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(request_id);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

}  // namespace kestrune
