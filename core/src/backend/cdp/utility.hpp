#pragma once
// Utility calls: a caller's expression or function run in a page through the
// engine's utility script, with serialized arguments and handles to page objects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "values/remote_handle.hpp"
#include "values/serialized_value.hpp"

namespace kestrune {

// The function sent to the page (one line). The engine reads the arguments'
// JSON text and writes the reply with the built-ins it kept before the page's
// scripts ran; a promise is answered by a promise of the reply, so
// `awaitPromise` picks up the resolved value while a plain value costs no
// microtask.
inline constexpr std::string_view kUtilityWrapper =
    "function(isFn, retVal, expr, count, serializedArgs, ...handles) {"
    "return window.__zq.utilityCall(isFn, retVal, expr, count, serializedArgs, handles);}";

// The inputs of one utility call.
struct UtilityCall {
  std::string expression;
  std::optional<bool> is_fn;  // none: call the value when it is a function
  bool ret_val = true;        // true: a value is wanted, false: a handle
  std::vector<SerializedValue> args;
  std::vector<UtilityHandle> handles;
};

// One CDP command: method and parameters.
struct CdpCommand {
  std::string method;
  nlohmann::json params;
};

// The command of a call: `Runtime.callFunctionOn` in the frame's context when
// `context_id` is given, else `Runtime.evaluate` of the wrapper applied to the
// five values inline when there are no handles, else `Runtime.callFunctionOn`
// on the first handle's object. Fails with InvalidArgument ("handles") when a
// handle is not a CDP handle.
Result<CdpCommand> utility_command(const UtilityCall& call, std::optional<std::int64_t> context_id);
// The parameters of that `Runtime.evaluate` (a call without context and
// handles) written as JSON text, for a command sent without building them.
std::string utility_evaluate_params(const UtilityCall& call);

// Reads the result of a utility call's command.
Result<UtilityResult> cdp_utility_call_result(const nlohmann::json& result, bool ret_val);

}  // namespace kestrune
