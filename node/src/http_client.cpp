// The JavaScript class HttpClient: plain HTTP requests outside any browser. Requests made
// from JavaScript carry no sandbox policy.
#include <node_api.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "http_response.hpp"
#include "network/http_client.hpp"

namespace kestrune::binding {

namespace {

using http::HttpClient;

// Every field is optional, so an option left out can be told from one set to 0 or false. `fields`
// ties each JavaScript name to its member and to the reader that checks its type; a new option
// needs an entry there as well as a member.
struct HttpClientOptions {
  std::optional<std::string> base_url;
  std::optional<std::vector<std::vector<std::string>>> extra_http_headers;
  std::optional<double> timeout;
  std::optional<bool> ignore_https_errors;
  static constexpr std::string_view kName = "HttpClientOptions";
  static constexpr auto fields() {
    using R = HttpClientOptions;
    return std::tuple{field("baseUrl", &R::base_url, read_string),
                      field("extraHttpHeaders", &R::extra_http_headers, read_string_lists),
                      field("timeout", &R::timeout, read_f64),
                      field("ignoreHttpsErrors", &R::ignore_https_errors, read_bool)};
  }
};

// Applies when no timeout is given. An explicit 0 is not replaced by it.
constexpr auto kDefaultTimeout = std::chrono::milliseconds(30000);

// Whole milliseconds: the fraction dropped, negative and NaN give 0, too large the largest.
std::chrono::milliseconds to_duration(double ms) {
  // NaN needs a test of its own, since every ordered comparison with it is false and it would
  // reach the cast below. For example, 1.9 gives 1 and -5 gives 0.
  if (std::isnan(ms) || ms <= 0) return std::chrono::milliseconds(0);
  // As a double the int64 maximum rounds up to 2^63, so `>=` keeps out each value that the cast
  // below could not represent. Such values, infinity included, give half the int64 maximum.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 2);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Inner arrays of exactly two strings become pairs; the others are skipped.
http::HeaderPairs pairs_of(const std::vector<std::vector<std::string>>& lists) {
  http::HeaderPairs out;
  // From `[["a", "1"], ["b"]]` only the pair a, 1 remains, and no error is raised for the other.
  // Repeated names are kept, in order.
  for (const auto& l : lists)
    if (l.size() == 2) out.emplace_back(l[0], l[1]);
  return out;
}

napi_value client_create(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto options = read_optional_record<HttpClientOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    // `create` is static, so its `this` must be a function, normally the class itself; a detached
    // call is refused. The options are read first, so a bad option is reported before a bad
    // receiver.
    napi_valuetype receiver = napi_undefined;
    if (napi_typeof(call.env, call.self, &receiver) != napi_ok || receiver != napi_function)
      return fail(napi_generic_failure, "Failed to create instance of class `create`");
    http::HttpClientOptions core;
    // Set before the options are looked at, so it also holds when options are given without a
    // timeout.
    core.timeout = kDefaultTimeout;
    if (*options) {
      core.base_url = (*options)->base_url;
      if ((*options)->extra_http_headers) core.extra_http_headers = pairs_of(*(*options)->extra_http_headers);
      if ((*options)->timeout) core.timeout = to_duration(*(*options)->timeout);
      core.ignore_https_errors = (*options)->ignore_https_errors.value_or(false);
    }
    // Shared ownership lets a running request hold the client as well as its JavaScript object.
    return to_js(call.env, std::make_shared<HttpClient>(HttpClient::create(std::move(core))));
  });
}

using FetchFactory = std::function<rt::Task<Result<http::FetchResponse>>()>;

// The wrapper of every request method; `method` absent for `fetch`.
napi_value request(napi_env env, napi_callback_info info, std::optional<std::string_view> method) {
  // Works in three steps: the first lambda reads the JavaScript arguments, the factory it returns
  // makes the request task, and the last lambda turns the response into an HttpResponse. Arguments
  // must be read in the first step, because N-API values are valid only during the call that
  // received them.
  return async_method<HttpClient>(
      env, info, 2,
      [method](Call& call, std::shared_ptr<HttpClient> self) -> JsResult<FetchFactory> {
        auto url = read_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        auto options = read_optional_record<FetchOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // Must come before `to_core`, whose cast to unsigned would turn -1 into 4294967295
        // redirects.
        if (*options && (*options)->max_redirects && *(*options)->max_redirects < 0)
          return fail(napi_invalid_arg, "maxRedirects must not be negative on FetchOptions.maxRedirects");
        http::RequestOptions core = *options ? (*options)->to_core() : http::RequestOptions{};
        // The fixed method is written after the options are converted, so it has the last word for
        // `get`, `post` and the like.
        if (method) core.method = std::string(*method);
        // The closure owns the URL and the options and shares the client, so none of them depends
        // on the JavaScript call still being active. A coroutine lambda reads its captures from
        // the closure object, not from its own frame, so the factory must be kept until the task
        // has ended.
        return [self, url = std::move(*url), core = std::move(core)]() -> rt::Task<Result<http::FetchResponse>> {
          co_return co_await self->fetch(url, core);
        };
      },
      [](napi_env env, http::FetchResponse response) { return http_response_to_js(env, std::move(response)); });
}

napi_value client_get(napi_env env, napi_callback_info info) { return request(env, info, "GET"); }
napi_value client_post(napi_env env, napi_callback_info info) { return request(env, info, "POST"); }
napi_value client_put(napi_env env, napi_callback_info info) { return request(env, info, "PUT"); }
napi_value client_delete(napi_env env, napi_callback_info info) { return request(env, info, "DELETE"); }
napi_value client_patch(napi_env env, napi_callback_info info) { return request(env, info, "PATCH"); }
napi_value client_head(napi_env env, napi_callback_info info) { return request(env, info, "HEAD"); }
// Without a fixed method, `core.method` stays as the conversion of the options left it.
napi_value client_fetch(napi_env env, napi_callback_info info) { return request(env, info, std::nullopt); }

// Returns undefined without touching the client, so requests under way go on and later ones still
// work.
napi_value client_dispose(napi_env env, napi_callback_info info) {
  return sync_method<HttpClient>(env, info, 0, [](Call& call, HttpClient&) { return js_undefined(call.env); });
}

const ClassDeclaration<HttpClient> http_client_class("HttpClient", {
                                                                       static_method("create", client_create),
                                                                       method("delete", client_delete),
                                                                       method("dispose", client_dispose),
                                                                       method("fetch", client_fetch),
                                                                       method("get", client_get),
                                                                       method("head", client_head),
                                                                       method("patch", client_patch),
                                                                       method("post", client_post),
                                                                       method("put", client_put),
                                                                   });

}  // namespace

// Fields left out keep the defaults of `http::RequestOptions`. In the three pair lists, entries
// that are not exactly two strings are dropped silently.
http::RequestOptions FetchOptions::to_core() const {
  http::RequestOptions out;
  if (headers) out.headers = pairs_of(*headers);
  if (form) out.form = pairs_of(*form);
  if (params) out.params = pairs_of(*params);
  out.json = data;
  // Follows the same rounding as the client's timeout: 2500.7 becomes 2500 ms, and a negative
  // number becomes 0.
  if (timeout) out.timeout = to_duration(*timeout);
  // Relies on `request` having refused negative numbers; another caller of `to_core` has to make
  // that check too.
  if (max_redirects) out.max_redirects = static_cast<std::uint32_t>(*max_redirects);
  out.fail_on_status_code = fail_on_status_code;
  return out;
}

}  // namespace kestrune::binding
