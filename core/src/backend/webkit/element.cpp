/*
 * Runs functions on a remote object through Runtime.callFunctionOn and turns the replies into
 * results or errors. Both public calls copy the element into a coroutine that ends in call_on,
 * which builds the request, sends it on the element's own session and passes the reply through
 * webkit_thrown. The by-value form then takes just the value out of that reply.
 */
#include "backend/webkit/element.hpp"

#include "util/json.hpp"

namespace kestrune {

std::optional<CoreError> webkit_thrown(const nlohmann::json& reply, std::string_view fallback) {
  if (json::as_bool(json::member(reply, "wasThrown")) != true) return std::nullopt;
  const nlohmann::json& result = json::member(reply, "result");
  const nlohmann::json* chosen = json::find(result, "description");
  // The value is tried when there is no description at all. A description that is not a text goes
  // straight to the fallback, and so does a lone value such as 42.
  if (!chosen) chosen = json::find(result, "value");
  if (chosen) {
    if (auto text = json::as_str(*chosen)) return CoreError::evaluation(std::string(*text));
  }
  return CoreError::evaluation(std::string(fallback));
}

namespace {

rt::Task<Result<nlohmann::json>> call_on(WebKitElement element, std::string declaration, bool by_value) {
  nlohmann::json argument = {{"objectId", element.object_id}};
  nlohmann::json arguments = nlohmann::json::array();
  arguments.push_back(std::move(argument));
  nlohmann::json params = {{"objectId", element.object_id},
                           {"functionDeclaration", std::move(declaration)},
                           {"arguments", std::move(arguments)},
                           {"returnByValue", by_value},
                           {"awaitPromise", true}};
  auto reply = co_await element.session.send("Runtime.callFunctionOn", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  if (auto thrown = webkit_thrown(*reply, "element function threw")) co_return std::unexpected(std::move(*thrown));
  co_return std::move(*reply);
}

rt::Task<Result<std::optional<nlohmann::json>>> call_value(WebKitElement element, std::string declaration) {
  auto reply = co_await call_on(std::move(element), std::move(declaration), true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const nlohmann::json& result = json::member(*reply, "result");
  // A value of JSON null is still a value and comes back as an optional holding null, which
  // callers can tell from the empty optional below.
  if (const nlohmann::json* value = result.is_object() ? json::find(result, "value") : nullptr)
    co_return std::optional<nlohmann::json>(*value);
  co_return std::optional<nlohmann::json>();
}

}  // namespace

rt::Task<Result<nlohmann::json>> WebKitElement::call_function(std::string function_declaration,
                                                              bool return_by_value) const {
  // The element is copied into the coroutine, so the task stays valid when the element it was
  // called on is gone.
  return call_on(*this, std::move(function_declaration), return_by_value);
}

rt::Task<Result<std::optional<nlohmann::json>>> WebKitElement::call_function_value(std::string function_declaration) const {
  return call_value(*this, std::move(function_declaration));
}

}  // namespace kestrune
