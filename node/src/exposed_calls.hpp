#pragma once
// Exposed functions of contexts and pages: one call from page script, answered with what
// the JavaScript function returns.
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/js_callback.hpp"
#include "browser/browser_context.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

// Queues one call of the function with the source object (when given) and then the array of
// the page call's arguments; answers with its return value (a promise awaited) or the
// message of what it threw or rejected with. Calls are independent of each other.
rt::Task<BindingAnswer> call_exposed(std::shared_ptr<JsCallback> callback, std::optional<BindingSource> source,
                                     std::vector<nlohmann::json> args);

}  // namespace kestrune::binding
