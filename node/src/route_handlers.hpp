#pragma once
// JavaScript functions as route handlers and URL predicates, for the routes of contexts and
// pages.
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "binding/arguments.hpp"
#include "binding/js_error.hpp"
#include "classes.hpp"
#include "network/route.hpp"

namespace kestrune::binding {

// What a `route` call registers: the matcher in task form and the handler that calls the
// JavaScript function with a new Route for each request.
struct JsRoute {
  UrlMatcherTaskArg matcher;
  RouteHandler handler;
};

// On the JavaScript thread. The handler is called with `this` undefined; its return value is
// not awaited, except that a throw (also reported as uncaught) or a rejected promise lets an
// undecided request go on at once. A handler may keep its Route and decide later; a Route
// collected undecided lets its request go on. With a function matcher, the function is
// first asked with a `URL`: only `true` (or a promise of it) hands the request to the
// handler, anything else continues it; the function and a new predicate are added to
// `registry` so that `unroute` with the same function finds them.
JsResult<JsRoute> make_js_route(napi_env env, const UrlMatcherArg& matcher, napi_value handler,
                                RouteRegistry& registry);

// What an `unroute` call removes: one glob or pattern, or the predicates registered with the
// same function through `registry` (possibly none).
JsResult<std::vector<UrlMatcherTaskArg>> unroute_matchers(napi_env env, const UrlMatcherArg& matcher,
                                                          RouteRegistry& registry);

// `times` of route options: none for no limit; negative and NaN give 0, the fraction is
// cut, values beyond 2^32 - 1 are held there.
std::optional<std::uint32_t> route_uses(std::optional<double> times);

}  // namespace kestrune::binding
