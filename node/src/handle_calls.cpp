/*
 * Carries values between JavaScript and page evaluation in both directions. Functions and
 * arguments are read into core types before a call, and serialized results are rebuilt afterwards.
 */
#include "handle_calls.hpp"

#include "binding/evaluate_arg.hpp"
#include "binding/rehydrate.hpp"

namespace kestrune::binding {

JsResult<HandleEvaluation> read_handle_evaluation(napi_env env, napi_value function, napi_value arg) {
  auto read = read_page_function(env, function);
  if (!read) return std::unexpected(std::move(read.error()));
  auto argument = read_evaluate_arg(env, arg);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return HandleEvaluation{std::move(*read), *argument ? std::move(**argument) : JSHandle::undefined_argument()};
}

JsResult<napi_value> serialized_to_js(napi_env env, SerializedValue value) { return rehydrate(env, value); }

SerializedArgument handle_as_argument(const JSHandle& handle) {
  if (const RemoteHandle* remote = handle.remote())
    return SerializedArgument{SerializedValue::Handle{0}, {remote->to_utility_handle()}};
  // Without a remote handle the target must hold an inline value; `std::get` throws otherwise.
  return SerializedArgument{std::get<SerializedValue>(handle.target()), {}};
}

}  // namespace kestrune::binding
