// The JavaScript class Disposable: undoes one registration, once.
#include <node_api.h>

#include <functional>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

// Undoes a registration from script under two names that run the same steps. The callback copies
// the Disposable out of its wrapper into the body, so the task works on that copy and does not
// need the JavaScript object to stay alive.
napi_value disposable_dispose(napi_env env, napi_callback_info info) {
  return async_method<Disposable>(
      env, info, 0,
      [](Call&, std::shared_ptr<Disposable> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        return [disposable = *self]() { return disposable.dispose(); };
      },
      [](napi_env env) { return js_undefined(env); });
}

// The same steps under the second name.
napi_value disposable_remove(napi_env env, napi_callback_info info) { return disposable_dispose(env, info); }

const ClassDeclaration<Disposable> disposable_class("Disposable", {
                                                                      method("dispose", disposable_dispose),
                                                                      method("remove", disposable_remove),
                                                                  });

}  // namespace

// Takes the value over from the caller and moves it into the wrapper, so a temporary can be passed
// directly.
JsResult<napi_value> disposable_to_js(napi_env env, Disposable disposable) { return to_js(env, std::move(disposable)); }

}  // namespace kestrune::binding
