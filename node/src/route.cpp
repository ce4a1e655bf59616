// The JavaScript class Route: one intercepted request handed to a route handler, which
// reads it and decides its fate once.
#include <node_api.h>

#include <utility>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "network/route.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// The route until the first decision takes it.
struct RouteRecord {
  // Empty means decided. Abort, fulfill and continue each move the route out with std::exchange,
  // so a second decision finds nothing and fails. The readers must check it before use: the text
  // getters then give an empty string, postData null, headers an empty object, and request() an
  // error.
  std::optional<Route> route;
};

// The answer a handler may give to fulfill. Each field is optional, so that a field left out can
// be told apart from one that was given as zero or empty.
struct FulfillOptions {
  std::optional<int32_t> status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::optional<std::vector<std::vector<std::string>>> headers;
  static constexpr std::string_view kName = "FulfillOptions";
  // Pairs each JavaScript key with its member and the reader that checks and converts the value. A
  // new option needs a member and an entry here.
  static constexpr auto fields() {
    using R = FulfillOptions;
    return std::tuple{field("status", &R::status, read_i32), field("body", &R::body, read_string),
                      field("contentType", &R::content_type, read_string),
                      field("headers", &R::headers, read_string_lists)};
  }
};

BindingError already_handled() { return BindingError(napi_generic_failure, "Route already handled"); }

// The elements that are exactly a name and a value, in order; the others are skipped.
HeaderList header_pairs(const std::vector<std::vector<std::string>>& lists) {
  // For [["a","1"],["b"],["c","2","x"]] the result holds just a: 1. A name that occurs twice stays
  // in the list twice.
  HeaderList out;
  for (const auto& pair : lists)
    if (pair.size() == 2) out.emplace_back(pair[0], pair[1]);
  return out;
}

// Shared by the plain text properties. `read` runs only while the route is undecided, so it may
// use the request without a check. The lambdas passed in return copies of the string, which do not
// depend on the route staying in place.
template <class Read>
napi_value text_getter(napi_env env, napi_callback_info info, Read read) {
  return sync_method<RouteRecord>(env, info, 0, [&](Call& call, RouteRecord& self) {
    return js_string(call.env, self.route ? read(self.route->request()) : std::string());
  });
}

napi_value route_url(napi_env env, napi_callback_info info) {
  return text_getter(env, info, [](const Route::Request& r) { return r.url; });
}

napi_value route_method(napi_env env, napi_callback_info info) {
  return text_getter(env, info, [](const Route::Request& r) { return r.method; });
}

napi_value route_resource_type(napi_env env, napi_callback_info info) {
  return text_getter(env, info, [](const Route::Request& r) { return r.resource_type; });
}

// Null stands for three cases: the route is already decided, the request has no body, or the body
// is not valid UTF-8. The checks run in that order because each later one dereferences what the
// earlier one established.
napi_value route_post_data(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 0, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    // Like Request.postData: none for a body that is not UTF-8.
    if (!self.route || !self.route->request().post_data) return js_null(call.env);
    if (!text::is_utf8(*self.route->request().post_data)) return js_null(call.env);
    return js_string(call.env, *self.route->request().post_data);
  });
}

napi_value route_headers(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 0, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    napi_value object = nullptr;
    if (auto s = napi_create_object(call.env, &object); s != napi_ok) return fail(s, "Failed to create object");
    // The object is created before this check so that a decided route still yields an object, only
    // without properties, and a handler can look up a name without testing for null.
    if (!self.route) return object;
    // The map keeps its names in ascending byte order.
    for (const auto& [name, value] : self.route->request().headers) {
      auto v = js_string(call.env, value);
      if (!v) return v;
      if (auto r = define_own_property(call.env, object, name, *v); !r) return std::unexpected(std::move(r.error()));
    }
    return object;
  });
}

// Unlike the property readers, this has no blank value to fall back on, so after the decision it
// fails with the same error as a second decision.
napi_value route_request(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 0, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    if (!self.route) return std::unexpected(already_handled());
    return route_request_to_js(call.env, self.route->request());
  });
}

napi_value route_abort(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 1, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    // The argument is read before the route is taken. A bad argument therefore leaves the route
    // undecided, and the handler can still decide it with another call. Fulfill and continue keep
    // the same order.
    auto code = read_optional_string(call.env, call.arg(0));
    if (!code) return std::unexpected(std::move(code.error()));
    // Takes the route and leaves the record empty in one step, before the core is called. Of two
    // calls in a row, the first gets the route and the second gets "Route already handled".
    auto route = std::exchange(self.route, std::nullopt);
    if (!route) return std::unexpected(already_handled());
    // Without an argument the error code is "blockedbyclient"; a given string is passed on as it
    // is.
    route->abort(code->value_or("blockedbyclient"));
    return js_undefined(call.env);
  });
}

// Builds the whole answer first and hands it over in a single call. Options left out keep the
// defaults of RouteAction::Fulfill, so a call without options sends those defaults.
napi_value route_fulfill(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 1, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    auto options = read_optional_record<FulfillOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    auto route = std::exchange(self.route, std::nullopt);
    if (!route) return std::unexpected(already_handled());
    RouteAction::Fulfill answer;
    if (*options) {
      // Two layers are peeled off: the outer one reports a read error, handled above, and the
      // inner one is empty when no options were given.
      auto& o = **options;
      if (o.status) answer.status = *o.status;
      if (o.headers) answer.headers = header_pairs(*o.headers);
      answer.content_type = std::move(o.content_type);
      // The string's bytes are copied unchanged, so the body goes out in the encoding that
      // read_string delivered.
      if (o.body) answer.body.assign(o.body->begin(), o.body->end());
    }
    route->fulfill(std::move(answer));
    return js_undefined(call.env);
  });
}

// `continue` and `fallback`: the request goes on, changed by the options given.
napi_value route_continue(napi_env env, napi_callback_info info) {
  return sync_method<RouteRecord>(env, info, 1, [](Call& call, RouteRecord& self) -> JsResult<napi_value> {
    auto options = read_optional_record<ContinueOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    auto route = std::exchange(self.route, std::nullopt);
    if (!route) return std::unexpected(already_handled());
    RouteAction::Continue overrides;
    if (*options) {
      auto& o = **options;
      // URL and method are moved over as optionals, so an absent one stays absent. Headers and
      // body need a conversion and are assigned only when they were given.
      overrides.url = std::move(o.url);
      overrides.method = std::move(o.method);
      if (o.headers) overrides.headers = header_pairs(*o.headers);
      if (o.post_data) overrides.post_data = Bytes(o.post_data->begin(), o.post_data->end());
    }
    route->continue_request(std::move(overrides));
    return js_undefined(call.env);
  });
}

// `continue` and `fallback` share one callback, so a change to route_continue affects both names.
// Properties such as `url` and `headers` are getters here, read without parentheses, while
// `request` is a method.
const ClassDeclaration<RouteRecord> route_class("Route", {
                                                             method("abort", route_abort),
                                                             method("continue", route_continue),
                                                             method("fallback", route_continue),
                                                             method("fulfill", route_fulfill),
                                                             getter("headers", route_headers),
                                                             getter("method", route_method),
                                                             getter("postData", route_post_data),
                                                             method("request", route_request),
                                                             getter("resourceType", route_resource_type),
                                                             getter("url", route_url),
                                                         });

}  // namespace

// Each call wraps its route in a new record, and "already handled" is tracked per record: two
// Route objects made from copies of one route do not see each other's std::exchange.
JsResult<napi_value> route_to_js(napi_env env, Route route) { return to_js(env, RouteRecord{std::move(route)}); }

}  // namespace kestrune::binding
