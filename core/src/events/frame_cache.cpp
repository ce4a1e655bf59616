/*
 * Keeps one entry per frame id; attach, attach_all and upsert all write through enter. One shared
 * id string links order, the entry and main_frame. Since entries stay after detaching, readers
 * have to check the detached flag.
 */
#include "events/frame_cache.hpp"

namespace kestrune {

CoreError frame_detached_error() { return CoreError::target_closed(std::string(kFrameDetachedReason)); }

void FrameCache::enter(const FrameInfo& info, bool keep_detached) {
  auto it = frames.find(info.frame_id);
  // A known frame keeps its first key, so order gets no second element for it and pointer
  // comparison still works.
  Id key = it == frames.end() ? std::make_shared<const std::string>(info.frame_id) : it->second.id;
  if (!info.parent_frame_id && !main_frame) main_frame = key;
  Entry entry{FrameInfo{info.frame_id, info.parent_frame_id, info.name, info.url}, false, key};
  if (it != frames.end()) {
    // A stored name "ad" survives a new record with an empty name, while parent_frame_id is
    // replaced even by none.
    if (entry.info.name.empty()) entry.info.name = it->second.info.name;
    if (entry.info.url.empty()) entry.info.url = it->second.info.url;
    // Without keep_detached the flag stays false, so a detached frame that attaches again is live,
    // at its old position in order.
    if (keep_detached) entry.detached = it->second.detached;
    it->second = std::move(entry);
  } else {
    order.push_back(key);
    frames.emplace(info.frame_id, std::move(entry));
  }
}

void FrameCache::attach(const FrameInfo& info) { enter(info, false); }

void FrameCache::attach_all(const std::vector<FrameInfo>& tree) {
  std::lock_guard lock(mutex);
  for (const auto& f : tree) enter(f, false);
}

void FrameCache::upsert(const FrameInfo& info) { enter(info, true); }

void FrameCache::mark_detached(const std::string& frame_id) {
  if (auto it = frames.find(frame_id); it != frames.end()) it->second.detached = true;
}

bool FrameCache::is_detached(const std::string& frame_id) {
  std::lock_guard lock(mutex);
  if (main_frame && *main_frame == frame_id) return false;
  auto it = frames.find(frame_id);
  return it != frames.end() && it->second.detached;
}

std::vector<FrameCache::Id> FrameCache::live_frame_ids() const {
  // The main frame can be first seen after its children (a backend that
  // learns of it from its first navigation), so it is put first by itself.
  std::vector<Id> out;
  const auto live = [&](const Id& id) {
    auto it = frames.find(*id);
    return it != frames.end() && !it->second.detached;
  };
  if (main_frame && live(main_frame)) out.push_back(main_frame);
  for (const auto& id : order) {
    // Compares pointers, not text, which is enough because enter puts the same key into order and
    // main_frame.
    if (id != main_frame && live(id)) out.push_back(id);
  }
  return out;
}

std::optional<std::string> FrameCache::main_frame_id() {
  std::lock_guard lock(mutex);
  if (!main_frame) return std::nullopt;
  return *main_frame;
}

FrameCache::Id FrameCache::main_frame_shared_id() {
  std::lock_guard lock(mutex);
  return main_frame;
}

}  // namespace kestrune
