#pragma once
// One frame of a page, as frame events and frame trees report it.
#include <optional>
#include <string>

namespace kestrune {

struct FrameInfo {
  std::string frame_id;
  std::optional<std::string> parent_frame_id;
  std::string name;
  std::string url;

  bool operator==(const FrameInfo&) const = default;
};

}  // namespace kestrune
