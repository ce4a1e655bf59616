#pragma once
// The error record of the binding layer and how it reaches JavaScript.
#include <node_api.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrune::binding {

// A Node-API status as an error code: statuses 0..22 keep their number, any other is 1024.
inline constexpr int kUnknownStatus = 1024;
int status_code(napi_status status);
// The name of a status code ("InvalidArg", "GenericFailure", ...), used as the `code` of
// JavaScript errors.
std::string_view status_name(int code);

struct BindingError {
  int status = napi_generic_failure;
  std::string text;
  std::shared_ptr<const BindingError> cause;
  // The core error this one tells (js_error_from_core), for those who may tell it otherwise
  // (ended_target.hpp); none for errors of the binding's own.
  std::shared_ptr<const CoreError> core;

  BindingError() = default;
  BindingError(napi_status s, std::string t) : status(status_code(s)), text(std::move(t)) {}

  // The same error with " on Record.field" appended (status kept).
  BindingError on_field(std::string_view record, std::string_view field) &&;
  bool pending_exception() const { return status == napi_pending_exception; }
};

template <class T>
using JsResult = std::expected<T, BindingError>;

inline std::unexpected<BindingError> fail(napi_status status, std::string text) {
  return std::unexpected(BindingError(status, std::move(text)));
}

// `text` with the status of a failed call, or nothing when the call succeeded.
inline JsResult<void> check(napi_status status, std::string_view text) {
  if (status == napi_ok) return {};
  return fail(status, std::string(text));
}

// A core error as JavaScript sees it: the core's JavaScript message ("TimeoutError: ..."
// and "TargetClosedError: ..." prefixes included), code GenericFailure.
BindingError js_error_from_core(const CoreError& error);
// The same with the core's display text alone (no prefixes), for the few methods that
// report it so.
BindingError js_error_from_core_text(const CoreError& error);

inline BindingError to_binding_error(const BindingError& e) { return e; }
inline BindingError to_binding_error(BindingError&& e) { return std::move(e); }
inline BindingError to_binding_error(const CoreError& e) { return js_error_from_core(e); }

// The JavaScript value of an error: an ordinary Error with `message` and `code` (and
// `cause` when there is one). Returns nullptr only when Node-API itself refuses.
napi_value error_to_js_value(napi_env env, const BindingError& error);

// Throws the error, or passes on an exception that is already pending instead.
void throw_js_error(napi_env env, const BindingError& error);

// When a JavaScript exception is pending: clears it and returns it. Otherwise nullptr.
napi_value take_pending_exception(napi_env env);

}  // namespace kestrune::binding
