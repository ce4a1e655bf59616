#include "backend/cdp/handles.hpp"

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

}  // namespace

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
