#pragma once
// The maker of HttpResponse instances.
#include <node_api.h>

#include "binding/js_error.hpp"
#include "network/http_client.hpp"

namespace kestrune::binding {

// A new JavaScript HttpResponse that owns the response.
JsResult<napi_value> http_response_to_js(napi_env env, http::FetchResponse response);

}  // namespace kestrune::binding
