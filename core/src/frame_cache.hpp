#pragma once
// A page's known frames, shared by the backend page and the core page: frame
// ids in the order first seen, each frame's record with its detached flag, and
// the main frame id, which is set once and never replaced. Entries are never
// removed. Hold the mutex only to read or make one update.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame_info.hpp"

namespace kestrune {

struct FrameCache {
  struct Entry {
    FrameInfo info;
    bool detached = false;
  };

  std::mutex mutex;
  std::vector<std::string> order;
  std::unordered_map<std::string, Entry> frames;
  std::optional<std::string> main_frame_id;
};

}  // namespace kestrune
