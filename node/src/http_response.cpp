// The JavaScript class HttpResponse: one complete answer of an HttpClient request.
#include <node_api.h>

#include <cstring>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "header_folding.hpp"
#include "http_response.hpp"
#include "json_values.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

using http::FetchResponse;

napi_value response_status(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) -> JsResult<napi_value> {
    napi_value v = nullptr;
    if (auto s = napi_create_int32(call.env, self.status, &v); s != napi_ok)
      return fail(s, "Failed to create napi number value");
    return v;
  });
}

napi_value response_status_text(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(
      env, info, 0, [](Call& call, FetchResponse& self) { return js_string(call.env, self.status_text); });
}

napi_value response_url(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0,
                                    [](Call& call, FetchResponse& self) { return js_string(call.env, self.url); });
}

// Both ends count: 200 and 299 are ok, while 304 is not, although it is no error status.
napi_value response_ok(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) {
    return js_boolean(call.env, self.status >= 200 && self.status <= 299);
  });
}

napi_value response_body(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) -> JsResult<napi_value> {
    napi_value buffer = nullptr;
    void* data = nullptr;
    // The bytes are copied, so each call gives a new Buffer and writing to it does not change what
    // `text` and `json` read later. `data` only receives the address of the copy and is not
    // needed.
    if (auto s = napi_create_buffer_copy(call.env, self.body.size(), self.body.data(), &data, &buffer); s != napi_ok)
      return fail(s, "Failed to create napi buffer");
    return buffer;
  });
}

// Views the body without copying, so the result must not outlive the response. The bytes are not
// checked here; a caller that needs valid UTF-8 has to test for it, as `text` does.
std::string_view body_text(const FetchResponse& r) {
  return std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size());
}

napi_value response_text(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) -> JsResult<napi_value> {
    // Invalid bytes make the call throw instead of being replaced by substitute characters. `body`
    // still returns such a response unchanged.
    auto checked = text::check_utf8(body_text(self));
    if (!checked)
      return std::unexpected(
          js_error_from_core(CoreError::evaluation("response body is not UTF-8: " + checked.error().text())));
    return js_string(call.env, *checked);
  });
}

napi_value response_json(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) -> JsResult<napi_value> {
    // Parses the body anew on each call, so callers do not share one result object. An empty body
    // is not valid JSON and therefore throws, as does nesting beyond `kMaxJsonDepth`.
    auto parsed = json::parse_core(body_text(self), json::ParseOptions{.max_depth = kMaxJsonDepth});
    if (!parsed) return std::unexpected(js_error_from_core(parsed.error()));
    return json_to_js(call.env, *parsed);
  });
}

napi_value response_headers(napi_env env, napi_callback_info info) {
  return sync_method<FetchResponse>(env, info, 0, [](Call& call, FetchResponse& self) -> JsResult<napi_value> {
    napi_value object = nullptr;
    if (auto s = napi_create_object(call.env, &object); s != napi_ok) return fail(s, "Failed to create napi object");
    // Grouping comes first because an object can hold a name only once. Two headers `Set-Cookie:
    // a=1` and `set-cookie: b=2` become one property `set-cookie`, its values separated by a line
    // feed.
    for (const auto& [name, value] : group_headers_by_name(self.headers)) {
      auto v = js_string(call.env, value);
      if (!v) return v;
      // The first failure ends the loop, so JavaScript never receives an object with part of the
      // headers.
      if (auto r = define_own_property(call.env, object, name, *v); !r) return std::unexpected(std::move(r.error()));
    }
    return object;
  });
}

// `status`, `statusText` and `url` are getters, read without parentheses. `ok` is a method: `if
// (response.ok)` would test the function itself and be true for every status.
const ClassDeclaration<FetchResponse> http_response_class(
    "HttpResponse", {
                        method("body", response_body),
                        method("headers", response_headers),
                        method("json", response_json),
                        method("ok", response_ok),
                        getter("status", response_status),
                        getter("statusText", response_status_text),
                        method("text", response_text),
                        getter("url", response_url),
                    });

}  // namespace

// The response is moved into the new object, so the body is not copied on the way from the request
// to JavaScript.
JsResult<napi_value> http_response_to_js(napi_env env, http::FetchResponse response) {
  return to_js(env, std::move(response));
}

}  // namespace kestrune::binding
