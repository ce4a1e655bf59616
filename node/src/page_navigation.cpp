// Navigation of a page: goto, reload and the history steps, each resolving with the
// navigation's Response or null.
#include <node_api.h>

#include <functional>
#include <optional>
#include <string>

#include "action_args.hpp"
#include "backend/page_helpers.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "network/network.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

namespace {

// Four navigations run through one template and one coroutine. An exported method picks its kind
// at compile time, reads its arguments into plain C++ values and returns a factory; the factory
// starts navigate, which yields the response together with its page. That pair is turned into a
// JavaScript value at the end, a step that needs both halves.
struct PageResponse {
  std::shared_ptr<Response> response;
  Page page;
};

enum class Navigation { Goto, Reload, Back, Forward };

// Absent options give a default-constructed core value; present ones are moved out, so the
// argument is used up.
kestrune::GotoOptions to_core(std::optional<binding::GotoOptions> options) {
  kestrune::GotoOptions core;
  if (!options) return core;
  core.timeout = optional_millis(options->timeout);
  core.wait_until = std::move(options->wait_until);
  core.referer = std::move(options->referer);
  return core;
}

// The navigation waits for the load event when asked for network idle; the quiet network is
// then awaited as the page's load-state wait does it, within what is left of the call's
// time-out.
rt::Task<Result<PageResponse>> navigate(Page page, Navigation kind, std::string url, kestrune::GotoOptions options) {
  // Read before the switch, because the chosen case moves the options away and wait_until can't be
  // relied on afterwards.
  const bool network_idle = options.wait_until == "networkidle";
  const std::uint64_t timeout = page.navigation_timeout(options.timeout);
  // The deadline is fixed before the navigation starts, so both waits share it: with 30000 ms and
  // a load that takes 12000, about 18000 are left for the quiet network.
  const auto deadline = navigation_deadline(timeout);
  Result<std::shared_ptr<Response>> response;
  switch (kind) {
    case Navigation::Goto: response = co_await page.goto_url(std::move(url), std::move(options)); break;
    case Navigation::Reload: response = co_await page.reload(std::move(options)); break;
    case Navigation::Back: response = co_await page.go_back(std::move(options)); break;
    case Navigation::Forward: response = co_await page.go_forward(std::move(options)); break;
  }
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (network_idle) {
    std::optional<std::string> state("networkidle");
    auto idle = co_await page.wait_for_load_state_until(std::move(state), deadline, timeout);
    if (!idle) co_return std::unexpected(std::move(idle.error()));
  }
  // The star unwraps the result, not the shared pointer, so a null response passes through as a
  // success.
  co_return PageResponse{std::move(*response), std::move(page)};
}

JsResult<napi_value> page_response_to_js(napi_env env, PageResponse r) {
  return response_to_js(env, std::move(r.response), std::move(r.page));
}

// `goto` reads the URL, then the options; the others read the options alone.
template <Navigation Kind>
napi_value navigation_method(napi_env env, napi_callback_info info) {
  constexpr bool kTakesUrl = Kind == Navigation::Goto;
  return async_method<PageRecord>(
      env, info, kTakesUrl ? 2 : 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<PageResponse>> {
        std::string url;
        // For the other kinds the URL stays empty, and navigate doesn't read it.
        if constexpr (kTakesUrl) {
          auto text = read_string(call.env, call.arg(0));
          if (!text) return std::unexpected(std::move(text.error()));
          url = std::move(*text);
        }
        auto options = read_optional_record<binding::GotoOptions>(call.env, call.arg(kTakesUrl ? 1 : 0));
        if (!options) return std::unexpected(std::move(options.error()));
        // The factory holds its own copies and neither the environment nor the call. It passes
        // them on by value, so the coroutine owns its arguments across each suspension.
        return [page = self->page, url = std::move(url), core = to_core(std::move(*options))]() {
          return navigate(page, Kind, url, core);
        };
      },
      page_response_to_js);
}

}  // namespace

napi_value page_goto(napi_env env, napi_callback_info info) { return navigation_method<Navigation::Goto>(env, info); }
napi_value page_reload(napi_env env, napi_callback_info info) { return navigation_method<Navigation::Reload>(env, info); }
napi_value page_go_back(napi_env env, napi_callback_info info) { return navigation_method<Navigation::Back>(env, info); }
napi_value page_go_forward(napi_env env, napi_callback_info info) {
  return navigation_method<Navigation::Forward>(env, info);
}

}  // namespace kestrune::binding
