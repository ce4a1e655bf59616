/*
 * Turns the result of an evaluation or node-resolving command into a value, an object id or an
 * error, with both evaluation readers checking for a thrown exception before they look at the
 * result.
 */
#include "backend/cdp/reply.hpp"

#include "util/json.hpp"

namespace kestrune {

std::string exception_message(const nlohmann::json& details) {
  std::string text;
  std::string description;
  if (details.is_object()) {
    if (auto t = json::as_str(json::member(details, "text"))) text = *t;
    const auto& exception = json::member(details, "exception");
    if (auto d = json::as_str(json::member(exception, "description"))) {
      description = *d;
    } else if (auto v = json::as_str(json::member(exception, "value"))) {
      description = *v;
    }
  }
  // A script that runs throw "boom" gives text "Uncaught" and a string value but no description,
  // so this returns "Uncaught: boom".
  if (!text.empty() && !description.empty()) return text + ": " + description;
  if (!text.empty()) return text;
  if (!description.empty()) return description;
  return "Evaluation error";
}

std::optional<std::string> reply_exception(const nlohmann::json& result) {
  // Presence alone counts as a throw: details that are not an object still yield "Evaluation
  // error".
  const auto* details = json::find(result, "exceptionDetails");
  if (!details) return std::nullopt;
  return exception_message(*details);
}

Result<std::optional<nlohmann::json>> read_evaluation_value(const nlohmann::json& result) {
  if (auto thrown = reply_exception(result)) return std::unexpected(CoreError::backend(std::move(*thrown)));
  const auto* value = json::find(json::member(result, "result"), "value");
  // An undefined result has no value member and gives an empty optional, while null gives an
  // optional holding JSON null.
  if (!value) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*value);
}

Result<std::string> read_element_object_id(const nlohmann::json& result) {
  if (auto thrown = reply_exception(result)) return std::unexpected(CoreError::evaluation(std::move(*thrown)));
  // The id shows only that some remote object came back, not that it is an element; a null result
  // has no objectId and fails below.
  if (auto id = json::as_str(json::member(result, {"result", "objectId"}))) return std::string(*id);
  return std::unexpected(CoreError::protocol("Runtime.evaluate", "JS did not return a DOM element"));
}

Result<std::string> read_resolved_object_id(const nlohmann::json& result) {
  if (auto id = json::as_str(json::member(result, {"object", "objectId"}))) return std::string(*id);
  return std::unexpected(CoreError::protocol("DOM.resolveNode", "Cannot resolve element"));
}

}  // namespace kestrune
