/*
 * Walks a protocol reply recursively and appends each record to out before descending into its
 * children, which gives the depth-first order. The CDP walk reads the parent from the frame
 * itself; the other two hand a node's id down as the parent argument. Records already in out are
 * kept.
 */
#include "events/frame_tree.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

// Null covers a missing key as well as a value of another type; callers then treat the node as a
// leaf.
const nlohmann::json* array_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

void flatten_cdp_frame_tree(const nlohmann::json& node, std::vector<FrameInfo>& out) {
  if (!node.is_object()) return;
  if (auto frame = node.find("frame"); frame != node.end()) {
    FrameInfo info;
    if (frame->is_object()) {
      info.frame_id = json::string_or(json::member(*frame, "id"));
      // The type is checked first because get would throw on a non-string; a null parentId leaves
      // the frame parentless.
      if (auto parent = frame->find("parentId"); parent != frame->end() && parent->is_string()) {
        info.parent_frame_id = parent->get<std::string>();
      }
      info.name = json::string_or(json::member(*frame, "name"));
      info.url = json::string_or(json::member(*frame, "url"));
    }
    // Also reached when "frame" is not an object; the record then has empty fields.
    out.push_back(std::move(info));
  }
  if (const auto* children = array_of(node, "childFrames")) {
    for (const auto& child : *children) flatten_cdp_frame_tree(child, out);
  }
}

void flatten_webkit_frame_tree(const nlohmann::json& node, const std::optional<std::string>& parent,
                               std::vector<FrameInfo>& out) {
  if (!node.is_object()) return;
  auto frame = node.find("frame");
  if (frame == node.end()) return;
  FrameInfo info;
  info.parent_frame_id = parent;
  if (frame->is_object()) {
    info.frame_id = json::string_or(json::member(*frame, "id"));
    info.name = json::string_or(json::member(*frame, "name"));
    info.url = json::string_or(json::member(*frame, "url"));
  }
  // Copied before info is moved away. It always holds a value, so a child record never comes out
  // parentless.
  std::optional<std::string> own_id = info.frame_id;
  out.push_back(std::move(info));
  if (const auto* children = array_of(node, "childFrames")) {
    for (const auto& child : *children) flatten_webkit_frame_tree(child, own_id, out);
  }
}

void flatten_bidi_context_tree(const nlohmann::json& node, const std::optional<std::string>& parent,
                               std::vector<FrameInfo>& out) {
  FrameInfo info;
  info.parent_frame_id = parent;
  if (node.is_object()) {
    info.frame_id = json::string_or(json::member(node, "context"));
    info.url = json::string_or(json::member(node, "url"));
  }
  std::optional<std::string> own_id = info.frame_id;
  out.push_back(std::move(info));
  // A node that is no object, such as null, has by now added a record with at most its parent set.
  if (!node.is_object()) return;
  if (const auto* children = array_of(node, "children")) {
    for (const auto& child : *children) flatten_bidi_context_tree(child, own_id, out);
  }
}

}  // namespace kestrune
