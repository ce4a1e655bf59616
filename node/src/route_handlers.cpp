// Route handlers of contexts and pages: JavaScript functions called for the requests whose
// URL matches, deciding through the Route they receive; and the route members of
// BrowserContext.
#include "route_handlers.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "browser_context_members.hpp"
#include "network/har.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// Hands the route to the JavaScript handler. Only a throw or a rejection decides here (the
// request goes on); otherwise the Route the handler got decides, now or later.
void call_handler(const std::shared_ptr<JsCallback>& handler, const Route& route) {
  auto held = std::make_shared<std::optional<Route>>(route);
  JsCallback::MakeArgs make_args = [route](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto instance = route_to_js(env, route);
    if (!instance) return std::unexpected(std::move(instance.error()));
    return std::vector<napi_value>{*instance};
  };
  JsCallback::Reply reply = [held](napi_env, napi_value, napi_value exception) {
    auto kept = std::exchange(*held, std::nullopt);
    if (exception != nullptr && kept && kept->awaited()) kept->continue_request();
  };
  // When the function is gone the route is dropped here, which lets the request go on.
  handler->call_with_reply(std::move(make_args), std::move(reply), /*report_throw=*/true);
}

JsResult<napi_value> url_object(napi_env env, const std::string& url) {
  napi_value global = nullptr;
  if (auto s = napi_get_global(env, &global); s != napi_ok) return fail(s, "Get global object from Env failed");
  napi_value constructor = nullptr;
  if (auto s = napi_get_named_property(env, global, "URL", &constructor); s != napi_ok)
    return fail(s, "Failed to get the URL constructor");
  auto text = js_string(env, url);
  if (!text) return text;
  napi_value object = nullptr;
  if (auto s = napi_new_instance(env, constructor, 1, &*text, &object); s != napi_ok)
    return fail(s, "Failed to create a URL");
  return object;
}

// Asks the predicate; only a boolean true hands the route to the handler.
void ask_predicate(const std::shared_ptr<JsCallback>& predicate, const std::shared_ptr<JsCallback>& handler,
                   const Route& route) {
  auto held = std::make_shared<std::optional<Route>>(route);
  JsCallback::MakeArgs make_args = [url = route.request().url](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto object = url_object(env, url);
    if (!object) return std::unexpected(std::move(object.error()));
    return std::vector<napi_value>{*object};
  };
  JsCallback::Reply reply = [held, handler](napi_env env, napi_value value, napi_value exception) {
    auto kept = std::exchange(*held, std::nullopt);
    if (!kept) return;
    bool matched = false;
    napi_valuetype type = napi_undefined;
    if (exception == nullptr && value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_boolean)
      napi_get_value_bool(env, value, &matched);
    if (matched) call_handler(handler, *kept);
    else kept->continue_request();
  };
  predicate->call_with_reply(std::move(make_args), std::move(reply));
}

}  // namespace

std::optional<std::uint32_t> route_uses(std::optional<double> times) {
  if (!times) return std::nullopt;
  double t = *times;
  if (std::isnan(t) || t <= 0) return 0;
  if (t >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

JsResult<JsRoute> make_js_route(napi_env env, const UrlMatcherArg& matcher, napi_value handler_fn,
                                RouteRegistry& registry) {
  auto handler = JsCallback::create(env, handler_fn, "route handler");
  if (!handler) return std::unexpected(std::move(handler.error()));
  if (const auto* glob = std::get_if<std::string>(&matcher)) {
    RouteHandler direct = [handler = *handler](Route route) { call_handler(handler, route); };
    return JsRoute{*glob, std::move(direct)};
  }
  if (const auto* pattern = std::get_if<JsRegExpLike>(&matcher)) {
    RouteHandler direct = [handler = *handler](Route route) { call_handler(handler, route); };
    return JsRoute{*pattern, std::move(direct)};
  }
  napi_value function = std::get<JsFunction>(matcher).value;
  auto predicate = JsCallback::create(env, function, "route URL predicate");
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  napi_ref reference = nullptr;
  if (auto s = napi_create_reference(env, function, 1, &reference); s != napi_ok)
    return fail(s, "Create reference failed");
  // Matches every URL: the function decides once the route is picked.
  UrlMatcher::Predicate every{std::make_shared<const UrlPredicateFn>([](std::string_view) { return true; })};
  registry.add(every, reference);
  RouteHandler asking = [predicate = *predicate, handler = *handler](Route route) {
    ask_predicate(predicate, handler, route);
  };
  return JsRoute{every, std::move(asking)};
}

JsResult<std::vector<UrlMatcherTaskArg>> unroute_matchers(napi_env env, const UrlMatcherArg& matcher,
                                                          RouteRegistry& registry) {
  if (const auto* glob = std::get_if<std::string>(&matcher)) return std::vector<UrlMatcherTaskArg>{*glob};
  if (const auto* pattern = std::get_if<JsRegExpLike>(&matcher)) return std::vector<UrlMatcherTaskArg>{*pattern};
  auto taken = registry.take(std::get<JsFunction>(matcher).value);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::vector<UrlMatcherTaskArg> out;
  for (auto& predicate : *taken) out.emplace_back(std::move(predicate));
  return out;
}

namespace {

using DisposableFactory = std::function<rt::Task<Result<Disposable>>()>;

rt::Task<Result<Disposable>> route_task(BrowserContext context, UrlMatcherTaskArg arg, RouteHandler handler,
                                        std::optional<std::uint32_t> times) {
  auto matcher = to_core_url_matcher(std::move(arg));
  if (!matcher) co_return std::unexpected(std::move(matcher.error()));
  co_return co_await context.route(std::move(*matcher), std::move(handler), times);
}

rt::Task<Result<void>> unroute_task(BrowserContext context, std::vector<UrlMatcherTaskArg> args) {
  for (auto& arg : args) {
    auto matcher = to_core_url_matcher(std::move(arg));
    if (!matcher) co_return std::unexpected(std::move(matcher.error()));
    auto removed = co_await context.unroute(std::move(*matcher));
    if (!removed) co_return removed;
  }
  co_return Result<void>{};
}

using Outcome = std::expected<void, BindingError>;

rt::Task<Outcome> route_from_har_task(BrowserContext context, std::string path, std::optional<nlohmann::json> options) {
  std::optional<UrlMatcher> matcher;
  HarNotFound not_found = HarNotFound::Abort;
  if (options && options->is_object()) {
    if (auto url = options->find("url"); url != options->end() && url->is_string()) {
      auto glob = url_glob_matcher(url->get<std::string>());
      if (!glob) co_return std::unexpected(BindingError(napi_generic_failure, glob.error().text()));
      matcher = std::move(*glob);
    }
    if (auto nf = options->find("notFound"); nf != options->end() && nf->is_string()) {
      const auto& text = nf->get_ref<const std::string&>();
      if (text == "fallback") not_found = HarNotFound::Fallback;
      else if (text != "abort")
        co_return std::unexpected(BindingError(
            napi_generic_failure,
            fmt::format("routeFromHAR: invalid notFound {} (expected 'abort' or 'fallback')", text::quoted(text))));
    }
  }
  auto read = [path, not_found] { return read_har(path, not_found); };
  auto handler = co_await rt::spawn_blocking(std::move(read));
  if (!handler) co_return std::unexpected(js_error_from_core(handler.error()));
  UrlMatcher every{UrlMatcher::Any{}};
  auto routed = co_await context.route(matcher.value_or(every), std::move(*handler), std::nullopt);
  if (!routed) co_return std::unexpected(js_error_from_core(routed.error()));
  co_return Outcome{};
}

}  // namespace

napi_value context_route(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 3,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<DisposableFactory> {
        auto matcher = read_url_matcher(call.env, call.arg(0));
        if (!matcher) return std::unexpected(std::move(matcher.error()));
        auto options = read_optional_record<RouteOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        auto route = make_js_route(call.env, *matcher, call.arg(1), *self->routes);
        if (!route) return std::unexpected(std::move(route.error()));
        auto times = route_uses(*options ? (*options)->times : std::nullopt);
        return [context = self->context, route = std::move(*route), times]() {
          return route_task(context, route.matcher, route.handler, times);
        };
      },
      [](napi_env env, Disposable d) { return disposable_to_js(env, std::move(d)); });
}

napi_value context_unroute(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self)
          -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto matcher = read_url_matcher(call.env, call.arg(0));
        if (!matcher) return std::unexpected(std::move(matcher.error()));
        auto matchers = unroute_matchers(call.env, *matcher, *self->routes);
        if (!matchers) return std::unexpected(std::move(matchers.error()));
        return [context = self->context, matchers = std::move(*matchers)]() { return unroute_task(context, matchers); };
      },
      [](napi_env env) { return js_undefined(env); });
}

napi_value context_route_from_har(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<std::function<rt::Task<Outcome>()>> {
        auto path = read_string(call.env, call.arg(0));
        if (!path) return std::unexpected(std::move(path.error()));
        auto options = read_optional_json(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        return [context = self->context, path = std::move(*path), options = std::move(*options)]() {
          return route_from_har_task(context, path, options);
        };
      },
      [](napi_env env) { return js_undefined(env); });
}

}  // namespace kestrune::binding
