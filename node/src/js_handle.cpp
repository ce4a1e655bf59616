// The JavaScript class JsHandle: a page value held by the library.
#include <node_api.h>

#include <functional>
#include <utility>

#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "handle_calls.hpp"

namespace kestrune::binding {

namespace {

// A callable that starts the work, not the work itself: each method below reads its arguments
// first and only then returns one, so an argument error comes back before a task exists.
template <class R>
using HandleTask = std::function<rt::Task<Result<R>>()>;

// Has the two-parameter form the async methods take as converter. The handle is moved on to the
// new JavaScript instance.
JsResult<napi_value> handle_result_to_js(napi_env env, JSHandle handle) { return js_handle_to_js(env, std::move(handle)); }

// A method without arguments: `op(handle)` is its task.
template <class R, class Op, class Convert>
napi_value js_handle_no_args(napi_env env, napi_callback_info info, Op op, Convert convert) {
  // `op` is captured by value in both lambdas, because this function returns before the task has
  // to be finished.
  return async_method<JSHandle>(
      env, info, 0,
      [op](Call&, std::shared_ptr<JSHandle> self) -> JsResult<HandleTask<R>> {
        // `op` receives a reference into the shared handle, so the captured pointer keeps that
        // handle alive for as long as this callable exists.
        return [self, op]() { return op(*self); };
      },
      convert);
}

napi_value js_handle_dispose(napi_env env, napi_callback_info info) {
  return js_handle_no_args<void>(env, info, [](const JSHandle& h) { return h.dispose(); }, js_undefined);
}

napi_value js_handle_json_value(napi_env env, napi_callback_info info) {
  return js_handle_no_args<SerializedValue>(env, info, [](const JSHandle& h) { return h.json_value(); }, serialized_to_js);
}

napi_value js_handle_evaluate(napi_env env, napi_callback_info info) {
  return async_method<JSHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<JSHandle> self) -> JsResult<HandleTask<SerializedValue>> {
        // Both arguments are turned into C++ data during the call, because a napi_value is valid
        // only while the callback's handle scope is open and the task may run after that.
        auto read = read_handle_evaluation(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        // The lambda is not mutable, so its captured `read` is const and calling it leaves the
        // function text and the argument intact.
        return [self, read = std::move(*read)]() {
          return self->evaluate(read.function.text, read.function.is_function, read.arg);
        };
      },
      serialized_to_js);
}

// Reads its arguments as js_handle_evaluate does, but the result stays in the page: the caller
// gets a new handle instance in place of a converted value.
napi_value js_handle_evaluate_handle(napi_env env, napi_callback_info info) {
  return async_method<JSHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<JSHandle> self) -> JsResult<HandleTask<JSHandle>> {
        auto read = read_handle_evaluation(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        return [self, read = std::move(*read)]() {
          return self->evaluate_handle(read.function.text, read.function.is_function, read.arg);
        };
      },
      handle_result_to_js);
}

// The name is read and checked first; if read_string fails, no task is made and the page is not
// asked.
napi_value js_handle_get_property(napi_env env, napi_callback_info info) {
  return async_method<JSHandle>(
      env, info, 1,
      [](Call& call, std::shared_ptr<JSHandle> self) -> JsResult<HandleTask<JSHandle>> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        return [self, name = std::move(*name)]() { return self->get_property(name); };
      },
      handle_result_to_js);
}

using Properties = std::vector<std::pair<std::string, JSHandle>>;

// Own data properties in the page's key order ("__proto__" stays a key).
JsResult<napi_value> properties_to_js(napi_env env, Properties properties) {
  napi_value object = nullptr;
  if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create object");
  for (auto& [name, handle] : properties) {
    // Moves each handle out of the list into its own JavaScript instance. If one conversion fails,
    // its error is returned and the object filled so far is dropped.
    auto instance = js_handle_to_js(env, std::move(handle));
    if (!instance) return instance;
    // Defines the property where a plain assignment would not do: assigning to "__proto__" would
    // reach the prototype setter and add no key.
    if (auto r = define_own_property(env, object, name, *instance); !r) return std::unexpected(std::move(r.error()));
  }
  return object;
}

napi_value js_handle_get_properties(napi_env env, napi_callback_info info) {
  return js_handle_no_args<Properties>(env, info, [](const JSHandle& h) { return h.get_properties(); }, properties_to_js);
}

// Answers at once without a promise, since it only reads the state of the handle.
napi_value js_handle_is_disposed(napi_env env, napi_callback_info info) {
  return sync_method<JSHandle>(env, info, 0, [](Call& call, JSHandle& self) { return js_boolean(call.env, self.is_disposed()); });
}

napi_value js_handle_as_element(napi_env env, napi_callback_info info) {
  return sync_method<JSHandle>(env, info, 0, [](Call& call, JSHandle& self) -> JsResult<napi_value> {
    // An empty result means the handle yields no element. That is an ordinary answer, so
    // JavaScript gets null and no error.
    auto element = element_from_remote(self);
    if (!element) return js_null(call.env);
    return element_handle_to_js(call.env, std::move(*element));
  });
}

// Offers a JavaScript value as a handle argument. A value of another class and a failed unwrap
// both give an empty optional, so the caller sees "not a handle" and no error from here.
std::optional<SerializedArgument> js_handle_argument(napi_env env, napi_value value) {
  if (!is_instance<JSHandle>(env, value)) return std::nullopt;
  auto self = unwrap_this<JSHandle>(env, value);
  if (!self) return std::nullopt;
  return handle_as_argument(**self);
}

const ClassDeclaration<JSHandle> js_handle_class("JsHandle", "JSHandle",
                                                 {
                                                     method("asElement", js_handle_as_element),
                                                     method("dispose", js_handle_dispose),
                                                     method("evaluate", js_handle_evaluate),
                                                     method("evaluateHandle", js_handle_evaluate_handle),
                                                     method("getProperties", js_handle_get_properties),
                                                     method("getProperty", js_handle_get_property),
                                                     getter("isDisposed", js_handle_is_disposed),
                                                     method("jsonValue", js_handle_json_value),
                                                 });

// The comma expression runs the registration for its side effect and yields true, which lets a
// namespace-scope constant make the call during static initialization.
const bool js_handle_argument_registered = (register_handle_argument_reader(js_handle_argument), true);

}  // namespace

JsResult<napi_value> js_handle_to_js(napi_env env, JSHandle handle) { return to_js(env, std::move(handle)); }

}  // namespace kestrune::binding
