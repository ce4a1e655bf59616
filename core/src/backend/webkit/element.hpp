#pragma once
// A WebKit element: its remote object id and the session of the target that
// produced it. Its functions run on that session, also after the page moved
// to another target.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/webkit/connection.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct WebKitElement {
  std::string object_id;
  WebKitSession session;

  // Calls the function declaration with the element as `this` and as its
  // only argument (a promise awaited); the reply's result as sent. A thrown
  // call is an Evaluation error.
  rt::Task<Result<nlohmann::json>> call_function(std::string function_declaration, bool return_by_value) const;
  // The by-value result; none when the reply carries no value.
  rt::Task<Result<std::optional<nlohmann::json>>> call_function_value(std::string function_declaration) const;
};

// The Evaluation error of a thrown reply ("wasThrown" true), its message the
// result's description, else its value, when that is a text, else `fallback`;
// none for a reply that did not throw.
std::optional<CoreError> webkit_thrown(const nlohmann::json& reply, std::string_view fallback);

}  // namespace kestrune
