#pragma once
// A page's known frames, shared by the backend page and the core page: frame
// ids in the order first seen, each frame's record with its detached flag, and
// the main frame id, which is set once and never replaced. Entries are never
// removed. Hold the mutex only to read or make one update; the operations
// marked "locked" expect the caller to hold it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "events/frame_info.hpp"

namespace kestrune {

// The reason of the one error every call on a detached frame (its iframe
// removed from its page), on its locators and on its element handles fails with.
inline constexpr std::string_view kFrameDetachedReason = "frame was detached";
// TargetClosed with kFrameDetachedReason.
CoreError frame_detached_error();

struct FrameCache {
  using Id = std::shared_ptr<const std::string>;
  struct Entry {
    FrameInfo info;
    bool detached = false;
    Id id;  // the shared id, as listed in `order`
  };

  std::mutex mutex;
  std::vector<Id> order;
  std::unordered_map<std::string, Entry> frames;
  Id main_frame;

  // locked: a frame attached (or seen in a frame tree): enters it, live. A
  // parentless frame becomes the main frame when none is known. An empty name
  // or URL keeps the known one.
  void attach(const FrameInfo& info);
  // locked: a frame navigated: as attach, but the detached flag stays.
  void upsert(const FrameInfo& info);
  // locked: marks a known frame detached; an unknown id changes nothing.
  void mark_detached(const std::string& frame_id);
  // locked: the ids of the frames not detached: the main frame first, then
  // the others in first-seen order.
  std::vector<Id> live_frame_ids() const;

  // Takes the lock: whether `frame_id` names a known frame marked detached.
  // The main frame is never detached while its page lives.
  bool is_detached(const std::string& frame_id);

  // Takes the lock: enters every frame of a frame tree, in its order.
  void attach_all(const std::vector<FrameInfo>& tree);
  // Takes the lock.
  std::optional<std::string> main_frame_id();
  Id main_frame_shared_id();

 private:
  void enter(const FrameInfo& info, bool keep_detached);
};

}  // namespace kestrune
