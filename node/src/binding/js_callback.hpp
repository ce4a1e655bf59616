#pragma once
// JavaScript functions that the library calls back from any thread (listeners, handlers):
// each is held in a thread-safe function with an unlimited queue, unreferenced so that it
// does not keep the event loop alive, and called without waiting with `this` undefined.
#include <node_api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "binding/js_error.hpp"

namespace kestrune::binding {

class JsCallback {
 public:
  // Builds the arguments on the JavaScript thread, just before the call.
  using MakeArgs = std::function<JsResult<std::vector<napi_value>>(napi_env)>;

  // On the JavaScript thread.
  static JsResult<std::shared_ptr<JsCallback>> create(napi_env env, napi_value fn, std::string_view resource_name);
  ~JsCallback();
  JsCallback(const JsCallback&) = delete;
  JsCallback& operator=(const JsCallback&) = delete;

  // Queues one call from any thread. Its return value is dropped; an exception it throws
  // reaches Node as an uncaught exception. False when the environment is already gone.
  bool call(MakeArgs make_args) const;

  // What a call answered, on the JavaScript thread: its value (a returned promise is
  // awaited) or the exception it threw (a rejected promise's reason). A reply that never
  // comes (the environment went away) is dropped with the call.
  using Reply = std::function<void(napi_env env, napi_value value, napi_value exception)>;
  // Queues one call whose answer goes to `reply`; its exceptions are not reported as
  // uncaught. `report_throw` also reports a synchronous throw as uncaught.
  bool call_with_reply(MakeArgs make_args, Reply reply, bool report_throw = false) const;
  // The same, and the reply also learns whether the function returned a promise (whose
  // settlement it then carries) or answered directly.
  using FormReply = std::function<void(napi_env env, napi_value value, napi_value exception, bool promised)>;
  bool call_with_form_reply(MakeArgs make_args, FormReply reply) const;

  // Queues `work` to run on the JavaScript thread, in order with the calls, without calling
  // the function; dropped when the environment is being torn down. False when the
  // environment is already gone.
  bool post(std::function<void(napi_env env)> work) const;

  struct State;
  struct Invocation;

 private:
  bool queue(std::unique_ptr<Invocation> data) const;
  explicit JsCallback(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::binding
