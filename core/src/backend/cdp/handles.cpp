/*
 * Answers which frame an element lies in, which element shows a frame and which frame an element
 * contains, and releases page objects. Object and node ids hold only in the session that gave
 * them, so a call first picks the page record bound to the right session and then sends its whole
 * chain of commands through that record. Protocol errors go back to the caller, except where a
 * frame search can go on without the answer. An empty optional means that the browser answered but
 * named no frame.
 */
#include "backend/cdp/handles.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/cdp/frame_sessions.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// Takes the record and id by value, so that both live in the coroutine's own frame across the
// await, whatever becomes of the caller's objects.
rt::Task<Result<void>> cdp_release_object_task(CdpPage page, std::string object_id) {
  nlohmann::json params{{"objectId", std::move(object_id)}};
  auto reply = co_await page.send("Runtime.releaseObject", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>();
}

rt::Task<Result<std::optional<std::string>>> cdp_content_frame_task(CdpPage page, std::string object_id) {
  nlohmann::json params{{"objectId", std::move(object_id)}};
  auto reply = co_await page.send("DOM.describeNode", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto id = json::as_str(json::member(*reply, {"node", "frameId"}))) co_return std::optional<std::string>(*id);
  co_return std::optional<std::string>();
}

// The child frames of a Page.getFrameTree node and its descendants.
void child_frame_ids(const nlohmann::json& node, std::vector<std::string>& out) {
  // Walks depth first and leaves out the node it is given: a tree A with children B (holding C)
  // and D yields B, C, D.
  const nlohmann::json& children = json::member(node, "childFrames");
  if (!children.is_array()) return;
  for (const auto& child : children) {
    if (auto id = json::as_str(json::member(child, {"frame", "id"}))) out.emplace_back(*id);
    child_frame_ids(child, out);
  }
}

// Finds the backend node id of the document an element lies in. Two object ids can name the same
// node, so they can't be compared; backend node ids can. A document's own ownerDocument is null,
// hence the fallback to the object itself.
rt::Task<Result<std::optional<std::int64_t>>> owner_document_node(CdpPage page, CdpElement element) {
  auto object_id = co_await element.object_id();
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  nlohmann::json call{{"objectId", **object_id},
                      {"functionDeclaration", "function() { return this.ownerDocument || this; }"}};
  auto document = co_await page.send("Runtime.callFunctionOn", std::move(call));
  if (!document) co_return std::unexpected(std::move(document.error()));
  auto document_id = json::as_str(json::member(*document, {"result", "objectId"}));
  if (!document_id) co_return std::optional<std::int64_t>();
  nlohmann::json describe{{"objectId", std::string(*document_id)}};
  auto node = co_await page.send("DOM.describeNode", std::move(describe));
  // Released before the describe result is checked, so a failed describe does not leave the
  // document's handle held in the browser. The release's own result is ignored.
  nlohmann::json release{{"objectId", std::string(*document_id)}};
  (void)co_await page.send("Runtime.releaseObject", std::move(release));
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return json::as_i64(json::member(*node, {"node", "backendNodeId"}));
}

// The page record bound to the session an element's commands go to.
CdpPage page_of_element(const CdpPage& page, const CdpElement& element) {
  // The first comparison is of shared pointers, not of id text. An element without a session id,
  // or one whose session is no longer recorded, falls back to the page's own record.
  if (!page.frame_sessions || element.session_id() == page.session_id || !element.session_id() ||
      !element.session_id()->has_value())
    return page;
  auto session = page.frame_sessions->session(**element.session_id());
  if (!session) return page;
  // The context table and engine flag must change together with the session id, as they describe
  // that session's documents. Both are shared with the session's record, so the copy sees later
  // updates.
  CdpPage routed = page;
  routed.session_id = element.session_id();
  routed.execution_contexts = session->contexts;
  routed.engine_installed = session->engine_installed;
  return routed;
}

// Matches the element's document against the document each child frame shows, in tree order. Costs
// up to two round trips per frame until one matches.
rt::Task<Result<std::optional<std::string>>> cdp_frame_of_element_task(CdpPage own, CdpElement element) {
  // An element of a frame the browser runs in another process is asked about
  // in that frame's session, whose top frame is the target's own.
  CdpPage page = page_of_element(own, element);
  auto document = co_await owner_document_node(page, std::move(element));
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (!*document) co_return std::optional<std::string>();
  auto tree = co_await page.send("Page.getFrameTree", nlohmann::json::object());
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  std::vector<std::string> frames;
  child_frame_ids(json::member(*tree, "frameTree"), frames);
  const bool own_session = page.session_id == own.session_id;
  auto top = json::as_str(json::member(*tree, {"frameTree", "frame", "id"}));
  for (auto& frame_id : frames) {
    // A frame that went away meanwhile shows nothing: the others are still asked.
    nlohmann::json owner_params{{"frameId", frame_id}};
    auto owner = co_await page.send("DOM.getFrameOwner", std::move(owner_params));
    if (!owner) continue;
    auto owner_node = json::as_i64(json::member(*owner, "backendNodeId"));
    if (!owner_node) continue;
    nlohmann::json describe{{"backendNodeId", *owner_node}};
    auto described = co_await page.send("DOM.describeNode", std::move(describe));
    if (!described) continue;
    // With the element's document at node 40, the frame whose owner reports contentDocument 40 is
    // the answer. An owner without a contentDocument gives an empty value, which never equals the
    // known id.
    if (json::as_i64(json::member(*described, {"node", "contentDocument", "backendNodeId"})) == *document)
      co_return std::optional<std::string>(std::move(frame_id));
  }
  // In a frame's own session, a document no child frame shows is its top frame's.
  if (!own_session && top) co_return std::optional<std::string>(std::string(*top));
  // In the page's own session, no match gives an empty result, as for an element in the main
  // document.
  co_return std::optional<std::string>();
}

// The record whose session holds the element that shows a frame: for the top
// frame of a frame session, the session of the frame above it.
CdpPage page_of_frame_owner(const CdpPage& page, const std::string& frame_id) {
  if (!page.frame_sessions) return page;
  auto session = page.frame_sessions->of_frame(frame_id);
  if (!session) return page;
  // A frame nested inside a session's top frame has its owner in that same session. For a top
  // frame F under page frame P, the parent look-up gives P, which no frame session holds, so the
  // page's record is used.
  if (session->target_id != frame_id) return page_for_frame(page, frame_id);
  auto parent = page.frame_sessions->parent_of(frame_id);
  return parent ? page_for_frame(page, *parent) : page;
}

rt::Task<Result<CdpElement>> cdp_frame_owner_task(CdpPage own, std::string frame_id) {
  CdpPage page = page_of_frame_owner(own, frame_id);
  nlohmann::json params{{"frameId", frame_id}};
  auto owner = co_await page.send("DOM.getFrameOwner", std::move(params));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto node = json::as_i64(json::member(*owner, "backendNodeId"));
  if (!node)
    co_return std::unexpected(CoreError::protocol("DOM.getFrameOwner", fmt::format("no owner of frame {}", frame_id)));
  // A backend node id can't be called on, so it is resolved to an object id. The element is then
  // bound to the routed record's session, the one where that id is valid.
  nlohmann::json resolve{{"backendNodeId", *node}};
  auto resolved = co_await page.send("DOM.resolveNode", std::move(resolve));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto object_id = json::as_str(json::member(*resolved, {"object", "objectId"}));
  if (!object_id)
    co_return std::unexpected(CoreError::protocol("DOM.resolveNode", fmt::format("no owner of frame {}", frame_id)));
  co_return CdpElement::from_object_id(page.transport, page.session_id, std::string(*object_id));
}

}  // namespace

rt::Task<Result<std::optional<std::string>>> frame_of_element(const CdpPage& page, CdpElement element) {
  return cdp_frame_of_element_task(page, std::move(element));
}

rt::Task<Result<CdpElement>> frame_owner_of(const CdpPage& page, std::string frame_id) {
  return cdp_frame_owner_task(page, std::move(frame_id));
}

// A page object is reached through the session whose call answered it.
rt::Task<Result<void>> release_object(const CdpPage& page, std::string object_id) {
  return cdp_release_object_task(page_for_object(page, object_id), std::move(object_id));
}

rt::Task<Result<std::optional<std::string>>> content_frame_of(const CdpPage& page, std::string object_id) {
  return cdp_content_frame_task(page_for_object(page, object_id), std::move(object_id));
}

CdpElement element_of_object(const CdpPage& page, std::string object_id) {
  // Must come before the move below, as the look-up reads the id's text. The element keeps the
  // session found here for its later commands.
  CdpPage routed = page_for_object(page, object_id);
  return CdpElement::from_object_id(routed.transport, routed.session_id, std::move(object_id));
}

}  // namespace kestrune
