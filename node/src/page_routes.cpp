// Routes of one page: `route`, `unroute` and `routeFromHAR` share their code with the
// context's (route_handlers.cpp); `unrouteAll` is the page's own.
#include <node_api.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page_methods.hpp"
#include "route_handlers.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// Gives the page its route methods: three hand over to templates instantiated for the page record,
// and the fourth removes every route at once. That one reads an optional behaviour, awaits the
// removal in a task and then clears the record's registry in the conversion step, which needs the
// task to have succeeded.
struct UnrouteAllOptions {
  std::optional<std::string> behavior;
  static constexpr std::string_view kName = "UnrouteAllOptions";
  static constexpr auto fields() { return std::tuple{field("behavior", &UnrouteAllOptions::behavior, read_string)}; }
};

using Unrouted = std::expected<std::shared_ptr<RouteRegistry>, BindingError>;

// Every route of the page goes at once, whichever behaviour; the registry comes back to the
// JavaScript thread, which lets go of its predicates.
rt::Task<Unrouted> unroute_all_task(Page page, std::shared_ptr<RouteRegistry> registry,
                                    std::optional<std::string> behavior) {
  UnrouteBehavior parsed = UnrouteBehavior::Default;
  // An absent behaviour equals neither text and also skips the last branch, so it keeps the
  // default, as the text "default" does.
  if (behavior == "wait") {
    parsed = UnrouteBehavior::Wait;
  } else if (behavior == "ignoreErrors") {
    parsed = UnrouteBehavior::IgnoreErrors;
  } else if (behavior && *behavior != "default") {
    // Returning before the removal leaves the routes in place when the text is unknown. The
    // comparison is exact, so "Wait" is refused.
    co_return std::unexpected(BindingError(
        napi_generic_failure, fmt::format("unrouteAll: invalid behavior {} (expected 'wait', 'ignoreErrors', or 'default')",
                                          text::quoted(*behavior))));
  }
  // The removal has to finish before the registry is returned, since its return is what leads to
  // the clearing.
  co_await page.unroute_all(parsed);
  co_return registry;
}

}  // namespace

napi_value page_route(napi_env env, napi_callback_info info) { return route_member<PageRecord>(env, info); }
napi_value page_unroute(napi_env env, napi_callback_info info) { return unroute_member<PageRecord>(env, info); }
napi_value page_route_from_har(napi_env env, napi_callback_info info) {
  return route_from_har_member<PageRecord>(env, info);
}

napi_value page_unroute_all(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Unrouted>()>> {
        auto options = read_optional_record<UnrouteAllOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // Missing options and options without a behaviour both end as an empty optional.
        std::optional<std::string> behavior = *options ? (*options)->behavior : std::nullopt;
        // The shared pointer keeps the registry alive until the conversion, whatever happens to
        // the page record meanwhile.
        return [page = self->page, registry = self->routes, behavior = std::move(behavior)]() {
          return unroute_all_task(page, registry, behavior);
        };
      },
      [](napi_env env, std::shared_ptr<RouteRegistry> registry) {
        registry->clear();
        return js_undefined(env);
      });
}

}  // namespace kestrune::binding
