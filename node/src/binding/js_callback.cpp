#include "binding/js_callback.hpp"

namespace kestrune::binding {

struct JsCallback::State {
  std::mutex lock;
  napi_threadsafe_function tsfn = nullptr;
  bool open = true;  // false once Node has finalized the function
};

namespace {

void finalize_state(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<JsCallback::State>*>(data);
  {
    std::lock_guard guard((*holder)->lock);
    (*holder)->open = false;
  }
  delete holder;
}

void raise_uncaught(napi_env env, const BindingError& error) {
  napi_value exception = take_pending_exception(env);
  if (exception == nullptr) exception = error_to_js_value(env, error);
  if (exception != nullptr) napi_fatal_exception(env, exception);
}

void call_js(napi_env env, napi_value fn, void*, void* data) {
  std::unique_ptr<JsCallback::MakeArgs> make_args(static_cast<JsCallback::MakeArgs*>(data));
  // Torn-down environment: nothing may run, the queued call is dropped.
  if (env == nullptr || fn == nullptr) return;
  auto args = (*make_args)(env);
  if (!args) {
    raise_uncaught(env, args.error());
    return;
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value result = nullptr;
  if (auto s = napi_call_function(env, undefined, fn, args->size(), args->data(), &result); s != napi_ok) {
    raise_uncaught(env, BindingError(s, "Failed to call a JavaScript callback"));
  }
}

}  // namespace

JsResult<std::shared_ptr<JsCallback>> JsCallback::create(napi_env env, napi_value fn, std::string_view resource_name) {
  auto state = std::make_shared<State>();
  napi_value name = nullptr;
  if (auto s = napi_create_string_utf8(env, resource_name.data(), resource_name.size(), &name); s != napi_ok) {
    return fail(s, "Failed to create the resource name of a callback");
  }
  auto* holder = new std::shared_ptr<State>(state);
  if (auto s = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, holder, finalize_state, nullptr, call_js,
                                               &state->tsfn);
      s != napi_ok) {
    delete holder;
    return fail(s, "Failed to create a thread-safe function for a callback");
  }
  if (auto s = napi_unref_threadsafe_function(env, state->tsfn); s != napi_ok) {
    napi_release_threadsafe_function(state->tsfn, napi_tsfn_release);
    return fail(s, "Failed to unref the thread-safe function of a callback");
  }
  return std::shared_ptr<JsCallback>(new JsCallback(std::move(state)));
}

JsCallback::~JsCallback() {
  std::lock_guard guard(state_->lock);
  if (state_->open) napi_release_threadsafe_function(state_->tsfn, napi_tsfn_release);
}

bool JsCallback::call(MakeArgs make_args) const {
  auto data = std::make_unique<MakeArgs>(std::move(make_args));
  std::lock_guard guard(state_->lock);
  if (!state_->open) return false;
  if (napi_call_threadsafe_function(state_->tsfn, data.get(), napi_tsfn_nonblocking) != napi_ok) return false;
  data.release();
  return true;
}

}  // namespace kestrune::binding
