#pragma once
// JavaScript functions as route handlers and URL predicates, and the route members that
// contexts and pages share.
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "binding/arguments.hpp"
#include "binding/js_callback.hpp"
#include "binding/js_error.hpp"
#include "classes.hpp"
#include "network/route.hpp"

namespace kestrune::binding {

// Lets go of a predicate route's registry entry once its route is gone: posted to the
// JavaScript thread through the predicate's own function, whose thread-safe function stays
// open as long as this is held.
struct PredicateRelease {
  std::shared_ptr<JsCallback> poster;
  std::weak_ptr<RouteRegistry> registry;
  UrlMatcher::Predicate predicate;
};

// What a `route` call registers: the matcher in task form and the handler that calls the
// JavaScript function with a new Route for each request; for a function matcher, what
// releases its registry entry.
struct JsRoute {
  UrlMatcherTaskArg matcher;
  RouteHandler handler;
  std::optional<PredicateRelease> release;
};

// On the JavaScript thread. The handler is called with `this` undefined; its return value is
// not awaited, except that a throw (also reported as uncaught) or a rejected promise lets an
// undecided request go on at once. A handler may keep its Route and decide later; a Route
// collected undecided lets its request go on. With a function matcher, the function is
// first asked with a `URL`: only `true` (or a promise of it) hands the request to the
// handler, anything else continues it; the function and a new predicate are added to
// `registry` so that `unroute` with the same function finds them.
JsResult<JsRoute> make_js_route(napi_env env, const UrlMatcherArg& matcher, napi_value handler,
                                const std::shared_ptr<RouteRegistry>& registry);

// What an `unroute` call removes: one glob or pattern, or the predicates registered with the
// same function through `registry` (possibly none).
JsResult<std::vector<UrlMatcherTaskArg>> unroute_matchers(napi_env env, const UrlMatcherArg& matcher,
                                                          RouteRegistry& registry);

// `times` of route options: none for no limit; negative and NaN give 0, the fraction is
// cut, values beyond 2^32 - 1 are held there.
std::optional<std::uint32_t> route_uses(std::optional<double> times);

// The members `route`, `unroute` and `routeFromHAR`, for a BrowserContextRecord (routes of
// every page of the context, now and later) or a PageRecord (routes of that page alone).
template <class Record>
napi_value route_member(napi_env env, napi_callback_info info);
template <class Record>
napi_value unroute_member(napi_env env, napi_callback_info info);
template <class Record>
napi_value route_from_har_member(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
