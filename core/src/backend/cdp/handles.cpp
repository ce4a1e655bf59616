#include "backend/cdp/handles.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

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
  const nlohmann::json& children = json::member(node, "childFrames");
  if (!children.is_array()) return;
  for (const auto& child : children) {
    if (auto id = json::as_str(json::member(child, {"frame", "id"}))) out.emplace_back(*id);
    child_frame_ids(child, out);
  }
}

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
  nlohmann::json release{{"objectId", std::string(*document_id)}};
  (void)co_await page.send("Runtime.releaseObject", std::move(release));
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return json::as_i64(json::member(*node, {"node", "backendNodeId"}));
}

rt::Task<Result<std::optional<std::string>>> cdp_frame_of_element_task(CdpPage page, CdpElement element) {
  auto document = co_await owner_document_node(page, std::move(element));
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (!*document) co_return std::optional<std::string>();
  auto tree = co_await page.send("Page.getFrameTree", nlohmann::json::object());
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  std::vector<std::string> frames;
  child_frame_ids(json::member(*tree, "frameTree"), frames);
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
    if (json::as_i64(json::member(*described, {"node", "contentDocument", "backendNodeId"})) == *document)
      co_return std::optional<std::string>(std::move(frame_id));
  }
  co_return std::optional<std::string>();
}

rt::Task<Result<CdpElement>> cdp_frame_owner_task(CdpPage page, std::string frame_id) {
  nlohmann::json params{{"frameId", frame_id}};
  auto owner = co_await page.send("DOM.getFrameOwner", std::move(params));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto node = json::as_i64(json::member(*owner, "backendNodeId"));
  if (!node)
    co_return std::unexpected(CoreError::protocol("DOM.getFrameOwner", fmt::format("no owner of frame {}", frame_id)));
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

rt::Task<Result<void>> release_object(const CdpPage& page, std::string object_id) {
  return cdp_release_object_task(page, std::move(object_id));
}

rt::Task<Result<std::optional<std::string>>> content_frame_of(const CdpPage& page, std::string object_id) {
  return cdp_content_frame_task(page, std::move(object_id));
}

CdpElement element_of_object(const CdpPage& page, std::string object_id) {
  return CdpElement::from_object_id(page.transport, page.session_id, std::move(object_id));
}

}  // namespace kestrune
