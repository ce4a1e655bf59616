/*
 * Translates failures between the library and JavaScript. A CoreError becomes a BindingError,
 * which error_to_js_value turns into a JavaScript Error with a status name as its code and a chain
 * of causes. throw_js_error throws that value, but lets an exception already pending win, and
 * take_pending_exception is the shared way to fetch and clear one.
 */
#include "binding/js_error.hpp"

#include <array>

namespace kestrune::binding {

namespace {

// Indexed by the numeric napi_status, so the order must follow that enum: napi_invalid_arg is 1
// and gives "InvalidArg", napi_generic_failure is 9 and gives "GenericFailure". Codes outside 0 to
// 22 are unknown to both functions below.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

napi_value make_string(napi_env env, std::string_view text) {
  napi_value v = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &v) != napi_ok) return nullptr;
  return v;
}

}  // namespace

int status_code(napi_status status) {
  const int raw = static_cast<int>(status);
  return raw >= 0 && raw < static_cast<int>(kStatusNames.size()) ? raw : kUnknownStatus;
}

std::string_view status_name(int code) {
  if (code >= 0 && code < static_cast<int>(kStatusNames.size())) return kStatusNames[code];
  return "Unknown";
}

// Appends the place to the text: "Bad value" on record Options and field size becomes "Bad value
// on Options.size". It consumes the error, so it is called on a temporary or a moved one.
BindingError BindingError::on_field(std::string_view record, std::string_view field) && {
  text.append(" on ").append(record).append(".").append(field);
  return std::move(*this);
}

BindingError js_error_from_core(const CoreError& error) {
  BindingError told(napi_generic_failure, error.js_message());
  // The copy kept here lets tell_end later retell the failure as the end of its target.
  told.core = std::make_shared<const CoreError>(error);
  return told;
}

// Uses the plain text and attaches no core error, unlike js_error_from_core.
BindingError js_error_from_core_text(const CoreError& error) {
  return BindingError(napi_generic_failure, error.text());
}

napi_value error_to_js_value(napi_env env, const BindingError& error) {
  napi_value code = make_string(env, status_name(error.status));
  napi_value message = make_string(env, error.text);
  if (code == nullptr || message == nullptr) return nullptr;
  napi_value value = nullptr;
  if (napi_create_error(env, code, message, &value) != napi_ok) return nullptr;
  if (error.cause) {
    // Recurses down the chain of causes. A cause that cannot be built is left out, and the outer
    // error is still returned.
    if (napi_value cause = error_to_js_value(env, *error.cause)) {
      napi_set_named_property(env, value, "cause", cause);
    }
  }
  return value;
}

// Null means that nothing was pending. Otherwise the exception is now cleared, and the caller must
// throw it again or pass it on, or it is lost. A failing query ends the process, as
// napi_fatal_error does not return.
napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    napi_fatal_error("kestrune", NAPI_AUTO_LENGTH, "failed to check for a pending exception",
                     NAPI_AUTO_LENGTH);
  }
  if (!pending) return nullptr;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    napi_fatal_error("kestrune", NAPI_AUTO_LENGTH, "failed to fetch the pending exception",
                     NAPI_AUTO_LENGTH);
  }
  return exception;
}

void throw_js_error(napi_env env, const BindingError& error) {
  // An exception already pending (a throwing getter, for one) is what the caller gets; an
  // error that claims a pending exception when there is none is thrown as itself.
  if (napi_value pending = take_pending_exception(env)) {
    napi_throw(env, pending);
    return;
  }
  if (napi_value value = error_to_js_value(env, error)) {
    napi_throw(env, value);
  } else {
    // Last resort when the error object could not be built: the message is thrown without its
    // causes. The std::string supplies the terminating null that a string_view does not promise.
    napi_throw_error(env, std::string(status_name(error.status)).c_str(), error.text.c_str());
  }
}

}  // namespace kestrune::binding
