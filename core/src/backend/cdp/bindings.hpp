#pragma once
// Functions of the host program exposed to a CDP page: one CDP binding
// ("__zq_binding__") for all of them, a page-side registry at
// globalThis.__zq_bc that turns calls into promises, and a task that answers
// the calls.
#include <string>
#include <string_view>

#include "backend/cdp/page.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

inline constexpr std::string_view kBindingName = "__zq_binding__";

// The page-side registry; running it twice in one document changes nothing.
std::string_view binding_bootstrap_script();

// A text as a JavaScript string literal (JSON, non-ASCII escaped).
std::string js_string_literal(std::string_view text);

// Exposes `function` under `name` in the page's current and future documents.
rt::Task<Result<void>> expose_binding(const CdpPage& page, std::string name, ExposedFunction function);
// Forgets the host function and removes the page's global; later calls reject
// with "Function not found: <name>".
rt::Task<Result<void>> remove_binding(const CdpPage& page, std::string name);

// The answer to one call: the expression that settles the page's promise.
struct BindingCall {
  std::string name;
  std::int64_t seq = 0;
  std::vector<Json> args;
  // Set when the arguments cannot be read (nested too deeply): the call is
  // answered with this rejection and the function is not called.
  std::optional<std::string> error;
};
// The call of a binding payload; a payload that is not a JSON object gives the
// empty name, call number 0 and no arguments. Arguments nested deeper than the
// library reads give the call's name and number, no arguments and the error
// json::too_deep_text().
BindingCall parse_binding_payload(std::string_view payload);
std::string binding_resolve_expression(std::int64_t seq, const Json& value);
std::string binding_reject_expression(std::int64_t seq, std::string_view name);
// Settles the call with the answer: its value ("undefined" for none) or a rejection with
// its error message.
std::string binding_answer_expression(std::int64_t seq, const BindingAnswer& answer);

}  // namespace kestrune
