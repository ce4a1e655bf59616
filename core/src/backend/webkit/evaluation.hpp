#pragma once
// Readers of WebKit evaluation replies, shared by the page and its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "values/capture.hpp"
#include "values/remote_handle.hpp"

namespace kestrune {

// The function every engine injection calls on a global object: the loader
// that runs the engine source once per document, joining one that runs.
std::string webkit_engine_declaration();

// The outcome of a utility call's "Runtime.callFunctionOn" reply.
Result<UtilityResult> webkit_utility_call_result(const nlohmann::json& reply, bool return_by_value);

// The "injectedScriptId" of a remote object id (a JSON text): the execution
// context the object belongs to; none for any other text.
std::optional<std::int64_t> read_injected_script_id(std::string_view object_id);

// The accessibility nodes of the engine's tree, one per element.
std::vector<AxNode> ax_nodes_from_json(const nlohmann::json& nodes);

}  // namespace kestrune
