#pragma once
// A page's frames as the protocols report them (a tree) turned into a flat
// list, depth first: a frame before its children, children in reply order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "events/frame_info.hpp"

namespace kestrune {

// The `frameTree` of a CDP `Page.getFrameTree` reply. Parents come from the
// frames' own "parentId"; a node without "frame" adds nothing but its children.
void flatten_cdp_frame_tree(const nlohmann::json& node, std::vector<FrameInfo>& out);

// The `frameTree` of a WebKit `Page.getResourceTree` reply. Parents come from
// the nesting; a node without "frame" hides its whole subtree.
void flatten_webkit_frame_tree(const nlohmann::json& node, const std::optional<std::string>& parent,
                               std::vector<FrameInfo>& out);

// One entry of the `contexts` of a BiDi `browsingContext.getTree` reply. Every
// node gives a record (names stay empty); parents come from the nesting.
void flatten_bidi_context_tree(const nlohmann::json& node, const std::optional<std::string>& parent,
                               std::vector<FrameInfo>& out);

}  // namespace kestrune
