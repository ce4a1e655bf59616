/*
 * Runs functions on one page element, whichever of its two ids it started with. These commands
 * need the remote object id, so calls and handles pass through one resolve step, which returns the
 * kept id or asks the browser for it by node id and stores it in the shared state. The public
 * methods only start the free coroutines above them, handing each a copy of the element. A call
 * then resolves, sends, checks for a thrown exception and reduces the reply.
 */
#include "backend/cdp/element.hpp"

#include "backend/cdp/reply.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// A null pointer and an empty optional both come out as no session.
std::optional<std::string> session_of(const std::shared_ptr<const std::optional<std::string>>& session_id) {
  if (!session_id) return std::nullopt;
  return *session_id;
}

// Takes the element by value, so the coroutine keeps the transport and the shared state alive even
// when the caller's element is gone before it finishes.
rt::Task<Result<std::shared_ptr<const std::string>>> resolve(CdpElement element) {
  std::int64_t node_id = 0;
  {
    // The lock covers only the look at the state and is released before the browser is asked. Two
    // first uses at once may therefore both send DOM.resolveNode, and the later one's id is the
    // one kept.
    auto state = co_await element.state()->lock();
    if (state->object_id) co_return state->object_id;
    if (!state->node_id) {
      co_return std::unexpected(CoreError::backend("Element handle has neither nodeId nor objectId"));
    }
    node_id = *state->node_id;
  }
  nlohmann::json params{{"nodeId", node_id}};
  auto reply = co_await element.transport().send_command("DOM.resolveNode", std::move(params),
                                                         session_of(element.session_id()));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = read_resolved_object_id(*reply);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto shared = std::make_shared<const std::string>(std::move(*id));
  {
    auto state = co_await element.state()->lock();
    state->object_id = shared;
  }
  co_return shared;
}

rt::Task<Result<RemoteHandle>> handle_of(CdpElement element) {
  auto id = co_await resolve(element);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return RemoteHandle(RemoteHandle::Cdp{**id});
}

rt::Task<Result<nlohmann::json>> call_on(CdpElement element, std::string declaration, bool by_value) {
  auto id = co_await resolve(element);
  if (!id) co_return std::unexpected(std::move(id.error()));
  nlohmann::json params{{"objectId", **id}, {"functionDeclaration", std::move(declaration)}};
  // Without these two flags the reply describes the result as a remote object, and a returned
  // promise is not waited for.
  if (by_value) {
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
  }
  auto reply = co_await element.transport().send_command("Runtime.callFunctionOn", std::move(params),
                                                         session_of(element.session_id()));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A function that throws still gives a successful protocol reply, so the exception has to be
  // looked for in the reply itself.
  if (auto thrown = reply_exception(*reply)) co_return std::unexpected(CoreError::evaluation(std::move(*thrown)));
  co_return std::move(*reply);
}

rt::Task<Result<void>> call_function_task(CdpElement element, std::string declaration) {
  auto reply = co_await call_on(std::move(element), std::move(declaration), false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>();
}

rt::Task<Result<std::optional<nlohmann::json>>> call_function_value_task(CdpElement element, std::string declaration) {
  auto reply = co_await call_on(std::move(element), std::move(declaration), true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A function returning undefined gives a result without "value" and so an empty optional; one
  // returning null gives an optional that holds JSON null.
  const auto* value = json::find(json::member(*reply, "result"), "value");
  if (!value) co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(*value);
}

}  // namespace

// The state is put behind its mutex once, here; copying an element copies the pointer to it, not
// the state.
CdpElement::CdpElement(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id, State state)
    : transport_(std::move(transport)),
      session_id_(std::move(session_id)),
      state_(std::make_shared<rt::Mutex<State>>(std::move(state))) {}

CdpElement CdpElement::from_object_id(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id,
                                      std::string object_id) {
  return CdpElement(std::move(transport), std::move(session_id),
                    State{std::nullopt, std::make_shared<const std::string>(std::move(object_id))});
}

CdpElement CdpElement::from_node_id(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id,
                                    std::int64_t node_id) {
  return CdpElement(std::move(transport), std::move(session_id), State{node_id, nullptr});
}

rt::Task<Result<std::shared_ptr<const std::string>>> CdpElement::object_id() const { return resolve(*this); }

rt::Task<Result<RemoteHandle>> CdpElement::remote_handle() const { return handle_of(*this); }

rt::Task<Result<void>> CdpElement::call_function(std::string function_declaration) const {
  return call_function_task(*this, std::move(function_declaration));
}

rt::Task<Result<std::optional<nlohmann::json>>> CdpElement::call_function_value(std::string function_declaration) const {
  return call_function_value_task(*this, std::move(function_declaration));
}

}  // namespace kestrune
