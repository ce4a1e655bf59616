// The free functions chromium, firefox and webkit and the JavaScript class BrowserType:
// launching, connecting and the persistent launch of one browser engine.
#include <node_api.h>

#include <functional>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "browser/browser_type.hpp"
#include "classes.hpp"
#include "context_options.hpp"

namespace kestrune::binding {

namespace {

// Read by chromium alone. The transport stays a string here and chromium_fn maps it to a constant.
struct BrowserTypeOptions {
  std::optional<std::string> transport;
  static constexpr std::string_view kName = "BrowserTypeOptions";
  static constexpr auto fields() { return std::tuple{field("transport", &BrowserTypeOptions::transport, read_string)}; }
};

struct ConnectOptionsJs {
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<uint32_t> slow_mo;
  std::optional<uint32_t> timeout;
  std::optional<std::string> expose_network;
  static constexpr std::string_view kName = "ConnectOptions";
  static constexpr auto fields() {
    using R = ConnectOptionsJs;
    return std::tuple{field("headers", &R::headers, read_header_object), field("slowMo", &R::slow_mo, read_u32),
                      field("timeout", &R::timeout, read_u32), field("exposeNetwork", &R::expose_network, read_string)};
  }
};

// Shares headers, slowMo and timeout with ConnectOptionsJs under the same member names, which is
// what lets connect_options accept either record.
struct ConnectOverCdpOptions {
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<uint32_t> slow_mo;
  std::optional<uint32_t> timeout;
  static constexpr std::string_view kName = "ConnectOverCdpOptions";
  static constexpr auto fields() {
    using R = ConnectOverCdpOptions;
    return std::tuple{field("headers", &R::headers, read_header_object), field("slowMo", &R::slow_mo, read_u32),
                      field("timeout", &R::timeout, read_u32)};
  }
};

// Works for both connect records, because it uses just the members they have in common. A new
// option read here must exist in both of them or the template does not compile.
template <class R>
kestrune::ConnectOptions connect_options(const std::optional<R>& options) {
  kestrune::ConnectOptions out;
  if (!options) return out;
  out.headers = options->headers;
  // The numbers are copied when present, so a missing one keeps the default that
  // kestrune::ConnectOptions starts with. With { timeout: 500 } the timeout becomes 500 and
  // slow_mo is left alone.
  if (options->slow_mo) out.slow_mo = *options->slow_mo;
  if (options->timeout) out.timeout = *options->timeout;
  return out;
}

// Two types named LaunchOptions meet here: the one in binding is what JavaScript passed, the one
// in kestrune is what the engine takes. Inside this namespace the bare name means the binding one,
// so both are spelled with their qualifier. The parameter is taken by value so that the path and
// the arguments can be moved out.
kestrune::LaunchOptions launch_options(std::optional<binding::LaunchOptions> options) {
  kestrune::LaunchOptions out;
  // No options object means the core defaults, unchanged.
  if (!options) return out;
  out.headless = options->headless;
  out.executable_path = std::move(options->executable_path);
  out.args = std::move(options->args);
  // Whole milliseconds; Infinity (and anything too large) is no limit.
  if (options->timeout) out.timeout = whole_millis(*options->timeout);
  return out;
}

// Creates a new JavaScript object on each call, so two calls of chromium() give two separate
// BrowserType objects. The kind and the transport are the whole state that the methods below work
// from.
JsResult<napi_value> type_to_js(napi_env env, BrowserKind kind, uint8_t transport) {
  return to_js(env, BrowserType{kind, transport});
}

napi_value chromium_fn(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto options = read_optional_record<BrowserTypeOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    // The default also covers text that is not recognised. "pipe" and "ws" are matched exactly, so
    // "WS" or "tcp" keeps TransportDefault and raises no error.
    uint8_t transport = TransportDefault;
    if (*options && (*options)->transport) {
      if (*(*options)->transport == "pipe") transport = TransportPipe;
      else if (*(*options)->transport == "ws") transport = TransportWs;
    }
    return type_to_js(call.env, BrowserKind::Chromium, transport);
  });
}

// Takes no options, as webkit does: the choice of transport is offered for Chromium alone, and the
// other two engines are created with TransportDefault.
napi_value firefox_fn(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 0,
                       [](Call& call) { return type_to_js(call.env, BrowserKind::Firefox, TransportDefault); });
}

napi_value webkit_fn(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 0,
                       [](Call& call) { return type_to_js(call.env, BrowserKind::Webkit, TransportDefault); });
}

napi_value type_name(napi_env env, napi_callback_info info) {
  return sync_method<BrowserType>(env, info, 0, [](Call& call, BrowserType& self) {
    return js_string(call.env, browser_kind_name(self.kind));
  });
}

// The answer depends on the engine. Chromium gives the string that find_chromium returns, Firefox
// gives a string or null, and WebKit gives null.
napi_value type_executable_path(napi_env env, napi_callback_info info) {
  return sync_method<BrowserType>(env, info, 0, [](Call& call, BrowserType& self) -> JsResult<napi_value> {
    switch (self.kind) {
      case BrowserKind::Chromium: return js_string(call.env, find_chromium(true));
      case BrowserKind::Firefox: {
        // A set variable is the answer as given, whether or not it names a file.
        if (auto set = DiscoveryEnv::system().var("FIREFOX_PATH")) return js_string(call.env, *set);
        // Reached just when FIREFOX_PATH is not set, so the search cannot override the variable. A
        // search without a result becomes null and not an exception.
        auto path = find_firefox();
        if (!path) return js_null(call.env);
        return js_string(call.env, *path);
      }
      // WebKit has no lookup here and leaves the switch for the null below.
      case BrowserKind::Webkit: break;
    }
    return js_null(call.env);
  });
}

using BrowserFactory = std::function<rt::Task<Result<Browser>>()>;
using ContextFactory = std::function<rt::Task<Result<BrowserContext>>()>;

// Shared by launch and the two connect members, so the three resolve to the same kind of Browser
// object.
JsResult<napi_value> convert_browser(napi_env env, Browser browser) { return browser_to_js(env, std::move(browser)); }

napi_value type_launch(napi_env env, napi_callback_info info) {
  return async_method<BrowserType>(
      env, info, 1,
      [](Call& call, std::shared_ptr<BrowserType> self) -> JsResult<BrowserFactory> {
        auto options = read_optional_record<binding::LaunchOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // BrowserType is copied into the factory, so the task does not rely on the JavaScript
        // object. The options are converted while the closure is built, before the task exists.
        return [type = *self, core = launch_options(std::move(*options))]() { return type.launch(core); };
      },
      convert_browser);
}

// Two choices must agree here: R decides which options record is read, and over_cdp decides which
// core method is called. The two wrappers below fix the pairs, so a script cannot mix them.
template <class R>
napi_value connect_method(napi_env env, napi_callback_info info, bool over_cdp) {
  return async_method<BrowserType>(
      env, info, 2,
      [over_cdp](Call& call, std::shared_ptr<BrowserType> self) -> JsResult<BrowserFactory> {
        // The endpoint is required and read first. A bad endpoint is therefore reported even when
        // the options are wrong too.
        auto endpoint = read_string(call.env, call.arg(0));
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        auto options = read_optional_record<R>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        return [type = *self, over_cdp, endpoint = std::move(*endpoint), core = connect_options(*options)]() {
          // Both calls return the same task type, which is why one factory and one converter can
          // serve the two ways of connecting.
          return over_cdp ? type.connect_over_cdp(endpoint, core) : type.connect(endpoint, core);
        };
      },
      convert_browser);
}

napi_value type_connect(napi_env env, napi_callback_info info) {
  return connect_method<ConnectOptionsJs>(env, info, false);
}

napi_value type_connect_over_cdp(napi_env env, napi_callback_info info) {
  return connect_method<ConnectOverCdpOptions>(env, info, true);
}

napi_value type_launch_persistent_context(napi_env env, napi_callback_info info) {
  return async_method<BrowserType>(
      env, info, 2,
      [](Call& call, std::shared_ptr<BrowserType> self) -> JsResult<ContextFactory> {
        auto folder = read_string(call.env, call.arg(0));
        if (!folder) return std::unexpected(std::move(folder.error()));
        // The second argument is read twice, here for the launch settings and next for the context
        // settings, so a script passes one flat object for both. A launch setting such as headless
        // is picked up by this read. If either read fails, nothing is launched.
        auto launch = read_optional_record<binding::LaunchOptions>(call.env, call.arg(1));
        if (!launch) return std::unexpected(std::move(launch.error()));
        auto context = read_optional_record<NapiBrowserContextOptions>(call.env, call.arg(1));
        if (!context) return std::unexpected(std::move(context.error()));
        // Stays empty when no options object was passed, so the launch can tell that apart from an
        // object without settings. The launch settings differ here: launch_options turns a missing
        // object into a filled-in default.
        std::optional<BrowserContextOptions> core;
        if (*context) core = std::move(**context).to_core();
        // The captured launch is the converted core value, built from the outer variable of the
        // same name, which is spent after this line.
        return [type = *self, folder = std::move(*folder), launch = launch_options(std::move(*launch)),
                core = std::move(core)]() { return type.launch_persistent_context(folder, launch, core); };
      },
      [](napi_env env, BrowserContext context) { return context_to_js(env, std::move(context)); });
}

const FunctionDeclaration webkit_declaration("webkit", webkit_fn, "webkit");
const FunctionDeclaration firefox_declaration("firefox", firefox_fn, "firefox");
const FunctionDeclaration chromium_declaration("chromium", chromium_fn, "chromium");

// The three engines share this one class. Methods that differ by engine look at the kind stored in
// the object, as executablePath does, so a new engine needs handling there and not a table of its
// own.
const ClassDeclaration<BrowserType> browser_type_class("BrowserType",
                                                       {
                                                           method("connect", type_connect),
                                                           method("connectOverCdp", type_connect_over_cdp),
                                                           method("executablePath", type_executable_path),
                                                           method("launch", type_launch),
                                                           method("launchPersistentContext",
                                                                  type_launch_persistent_context),
                                                           method("name", type_name),
                                                       });

}  // namespace

}  // namespace kestrune::binding
