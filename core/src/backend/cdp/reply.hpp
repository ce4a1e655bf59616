#pragma once
// Readers of CDP evaluation replies (`Runtime.evaluate`, `Runtime.callFunctionOn`,
// `DOM.resolveNode`): pure functions over the reply's result.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace kestrune {

// The message of a thrown exception from `exceptionDetails`: its `text` and the
// exception's `description` (else the exception's string `value`) joined by
// ": "; the one that is present alone; "Evaluation error" when neither is.
std::string exception_message(const nlohmann::json& exception_details);

// The exception of a reply, when it carries `exceptionDetails` (of any type).
std::optional<std::string> reply_exception(const nlohmann::json& result);

// An evaluation by value: the `value` of the result object (JSON null kept),
// nothing when absent. A thrown exception fails with Backend and its message.
Result<std::optional<nlohmann::json>> read_evaluation_value(const nlohmann::json& result);

// An evaluation that is to give a page object: its remote object id. A thrown
// exception fails with Evaluation; no string `objectId` in `result` fails with
// Protocol ("Runtime.evaluate", "JS did not return a DOM element").
Result<std::string> read_element_object_id(const nlohmann::json& result);

// A `DOM.resolveNode` reply: the `objectId` of its `object`, else Protocol
// ("DOM.resolveNode", "Cannot resolve element").
Result<std::string> read_resolved_object_id(const nlohmann::json& result);

}  // namespace kestrune
