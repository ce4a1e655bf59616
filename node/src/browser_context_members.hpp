/*
 * Lets the member table take the address of callbacks whose bodies are in other source files. They
 * share the Node-API callback signature, where info carries the receiver and the arguments, so a
 * signature reveals nothing about what a script must pass. They have external linkage, unlike the
 * helpers beside their bodies. Declaring a function here does not make it visible to JavaScript:
 * it also needs an entry in the table.
 */
#pragma once
// The BrowserContext members defined outside browser_context.cpp, which lists the class.
#include <node_api.h>

namespace kestrune::binding {

// Cookies and storage state (browser_context_cookies.cpp).
napi_value context_cookies(napi_env env, napi_callback_info info);
napi_value context_add_cookies(napi_env env, napi_callback_info info);
napi_value context_clear_cookies(napi_env env, napi_callback_info info);
napi_value context_delete_cookie(napi_env env, napi_callback_info info);
napi_value context_storage_state(napi_env env, napi_callback_info info);

// Settings (browser_context_settings.cpp).
napi_value context_set_offline(napi_env env, napi_callback_info info);
napi_value context_set_geolocation(napi_env env, napi_callback_info info);
napi_value context_set_record_video(napi_env env, napi_callback_info info);
napi_value context_clear_permissions(napi_env env, napi_callback_info info);
napi_value context_grant_permissions(napi_env env, napi_callback_info info);
napi_value context_set_http_credentials(napi_env env, napi_callback_info info);
napi_value context_set_extra_http_headers(napi_env env, napi_callback_info info);

// Bindings and init scripts (browser_context_bindings.cpp).
napi_value context_expose_binding(napi_env env, napi_callback_info info);
napi_value context_expose_function(napi_env env, napi_callback_info info);
napi_value context_add_init_script(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
