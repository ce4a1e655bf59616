// CorePage: one Chromium or Firefox page driven through the core's own calls, for the
// JavaScript suites of the page-side engine. The browser is launched by
// `BrowserType::launch`, the page made by `AnyBrowser::new_page` (which registers the engine
// in every document) with its event tasks started, and every operation goes through the
// backend-neutral page, or the page functions of its backend where the neutral page gives
// less (evaluation that tells `undefined` from `null`; the CDP click). Values cross to
// JavaScript as JSON texts.
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/emulation.hpp"
#include "backend/cdp/engine.hpp"
#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/input.hpp"
#include "backend/cdp/utility.hpp"
#include "backend/bidi/page.hpp"
#include "values/remote_value.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/engine_startup.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "browser/browser.hpp"
#include "browser/browser_type.hpp"
#include "engine/engine_source.hpp"
#include "error.hpp"
#include "recording/codegen.hpp"
#include "runtime/runtime.hpp"
#include "values/selectors.hpp"
#include "browser/state.hpp"
#include "util/json.hpp"

namespace kestrune::testing {
namespace {

using binding::Call;
using binding::JsResult;

struct CorePage {
  CorePage(std::filesystem::path s, Browser b, AnyPage p)
      : scratch(std::move(s)), browser(std::move(b)), page(std::move(p)) {}

  // The browser's temporary folder (its TMPDIR at launch): the profile, the
  // downloads folder and whatever Chromium leaves behind all live below it.
  std::filesystem::path scratch;
  Browser browser;
  AnyPage page;
  ContextHandlers handlers;
  std::atomic<bool> closed{false};
  // What the page passed to the functions exposed by collect(): per name, the
  // JSON text of each call's first argument ("undefined" for none).
  struct Collected {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> calls;
  };
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();

  const CdpPage& cdp() const { return *page.cdp(); }
};

using CorePagePtr = std::shared_ptr<CorePage>;

Result<void> check_open(const CorePage& self) {
  if (self.closed.load()) return std::unexpected(CoreError::target_closed("CorePage is closed"));
  return {};
}

// Removes `folder` until it stays gone; a folder the browser's helpers still
// write into reappears once.
rt::Task<void> remove_folder(std::filesystem::path folder) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!std::filesystem::exists(folder, ec)) co_return;
    co_await rt::sleep(std::chrono::milliseconds(50));
  }
}

// The browser kinds open() takes by name.
Result<BrowserKind> browser_kind(const std::string& name) {
  if (name == "chromium") return BrowserKind::Chromium;
  if (name == "firefox") return BrowserKind::Firefox;
  return std::unexpected(CoreError::invalid_argument("browser", "\"" + name + "\" is neither chromium nor firefox"));
}

rt::Task<Result<CorePagePtr>> open_task(std::optional<std::string> executable_path, BrowserKind kind) {
  std::string scratch = (std::filesystem::temp_directory_path() / "kestrune-corepage-XXXXXX").native();
  if (!::mkdtemp(scratch.data())) co_return std::unexpected(CoreError::from_io(errno));
  // The browser, its profile and the page's downloads folder take TMPDIR when
  // they are made.
  std::optional<std::string> old_tmpdir;
  if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
  ::setenv("TMPDIR", scratch.c_str(), 1);
  LaunchOptions options{.executable_path = std::move(executable_path), .headless = true};
  if (kind == BrowserKind::Chromium)
    options.args = std::vector<std::string>{"--disable-gpu", "--disable-background-networking",
                                            "--disable-component-update", "--no-first-run"};
  const BrowserType type{kind, kind == BrowserKind::Chromium ? TransportPipe : TransportDefault};
  auto browser = co_await type.launch(std::move(options));
  std::optional<AnyPage> page;
  std::optional<CoreError> failure;
  if (!browser) {
    failure = std::move(browser.error());
  } else {
    std::optional<AnyBrowser> any;
    {
      auto state = co_await browser->state()->read();
      if (auto it = state->browsers.find("default"); it != state->browsers.end()) any = it->second.browser;
    }
    if (!any) {
      failure = CoreError::backend("no default browser after launch");
    } else {
      auto made = co_await any->new_page("", std::nullopt, std::nullopt);
      if (made) page = std::move(*made);
      else failure = std::move(made.error());
      // The core gives a Firefox page the engine on first use; the suites
      // expect it in every document from the start, as Chromium pages have it.
      if (page && page->bidi()) {
        std::string startup = engine_startup_script();
        auto registered = co_await page->add_init_script(std::move(startup));
        if (!registered) {
          failure = std::move(registered.error());
        } else {
          auto ready = co_await page->ensure_engine();
          if (!ready) failure = std::move(ready.error());
        }
      }
    }
  }
  if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
  else ::unsetenv("TMPDIR");
  if (failure) {
    if (browser) co_await browser->close();
    co_await remove_folder(scratch);
    co_return std::unexpected(std::move(*failure));
  }
  auto self = std::make_shared<CorePage>(scratch, std::move(*browser), std::move(*page));
  // The page's event tasks (execution contexts of frames, navigation records),
  // as the core starts them for every page it registers.
  spawn_page_event_tasks(self->page, self->handlers);
  co_return self;
}

rt::Task<Result<void>> close_task(CorePagePtr self) {
  if (self->closed.exchange(true)) co_return Result<void>();
  co_await self->browser.close();
  co_await remove_folder(self->scratch);
  co_return Result<void>();
}

// undefined for no value, else the JSON text.
JsResult<napi_value> optional_text_to_js(napi_env env, std::optional<std::string> text) {
  if (!text) return binding::js_undefined(env);
  return binding::js_string(env, *text);
}

// An expression's value in a Firefox context: none for undefined, JSON null
// for null (the page's own evaluate reads both as none).
rt::Task<Result<std::optional<nlohmann::json>>> bidi_value(const BidiPage& page, std::string expression,
                                                           std::string context) {
  nlohmann::json params = {{"expression", std::move(expression)},
                           {"target", {{"context", std::move(context)}}},
                           {"awaitPromise", true},
                           {"resultOwnership", "none"}};
  auto reply = co_await page.send_command("script.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = bidi::EvaluateResult::deserialize(*reply);
  if (!result) co_return std::unexpected(CoreError::backend(result.error().text()));
  if (!result->success) co_return std::unexpected(CoreError::evaluation("JS error: " + result->exception_details.text));
  if (result->result.type == bidi::RemoteValueType::Null) co_return std::optional<nlohmann::json>(nlohmann::json(nullptr));
  co_return result->result.to_json();
}

rt::Task<Result<std::optional<std::string>>> evaluate_task(CorePagePtr self, std::string expression,
                                                           std::optional<std::string> frame_id) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  // The backend's page functions behind AnyPage::evaluate: they tell
  // `undefined` (no value) from `null`.
  Result<std::optional<nlohmann::json>> value;
  if (const BidiPage* bidi = self->page.bidi()) {
    std::string context = frame_id ? *frame_id : *bidi->context_id;
    if (context != *bidi->context_id) {
      co_await bidi->wait_for_interactive(context);
      auto injected = co_await bidi->ensure_engine_in(context);
      if (!injected) co_return std::unexpected(std::move(injected.error()));
    }
    value = co_await bidi_value(*bidi, std::move(expression), std::move(context));
  } else if (frame_id) {
    value = co_await evaluate_in_frame(self->cdp(), std::move(*frame_id), std::move(expression));
  } else {
    value = co_await evaluate(self->cdp(), std::move(expression));
  }
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (!*value) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*value)->dump());
}

rt::Task<Result<void>> goto_task(CorePagePtr self, std::string url) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  auto response = co_await self->page.goto_url(std::move(url), std::nullopt, WaitUntil::Load, 30000);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return Result<void>();
}

// Every frame, depth first: [{id, parentId, name, url}].
rt::Task<Result<std::string>> frames_task(CorePagePtr self) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  auto frames = co_await self->page.frame_tree();
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : *frames) {
    nlohmann::json parent = f.parent_frame_id ? nlohmann::json(*f.parent_frame_id) : nlohmann::json(nullptr);
    out.push_back({{"id", f.frame_id}, {"parentId", std::move(parent)}, {"name", f.name}, {"url", f.url}});
  }
  co_return out.dump();
}

rt::Task<Result<void>> click_task(CorePagePtr self, double x, double y) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  if (!self->page.cdp()) co_return co_await self->page.click_at(x, y, "left", 1);
  const CdpClickSettings settings{};
  co_return co_await click_at(self->cdp(), x, y, settings);
}

rt::Task<Result<std::string>> add_init_script_task(CorePagePtr self, std::string source) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  co_return co_await self->page.add_init_script(std::move(source));
}

rt::Task<Result<void>> mouse_move_task(CorePagePtr self, double x, double y) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  co_return co_await self->page.pointer_move(x, y);
}

rt::Task<Result<void>> mouse_button_task(CorePagePtr self, bool down, double x, double y, uint32_t click_count) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  const auto event = down ? PointerButtonEvent::Press : PointerButtonEvent::Release;
  co_return co_await self->page.pointer_button(event, "left", x, y, click_count);
}

rt::Task<Result<void>> press_task(CorePagePtr self, std::string key_text) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  co_return co_await self->page.press_key(std::move(key_text));
}

rt::Task<BindingAnswer> record_call(std::shared_ptr<CorePage::Collected> store, std::string name,
                                     std::vector<nlohmann::json> args) {
  std::string text = args.empty() ? "undefined" : args.front().dump();
  {
    std::lock_guard lock(store->mutex);
    store->calls[name].push_back(std::move(text));
  }
  co_return BindingAnswer(nlohmann::json(nullptr));
}

rt::Task<Result<void>> collect_task(CorePagePtr self, std::string name) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  ExposedFunction function = [store = self->collected, name](std::vector<nlohmann::json> args) {
    return record_call(store, name, std::move(args));
  };
  co_return co_await self->page.expose_binding(name, std::move(function));
}

// The inputs of CorePage.utility().
struct UtilityInputs {
  std::optional<bool> is_fn;
  bool ret_val = true;
  std::string expression;
  std::string args_json;
  std::vector<std::string> handle_expressions;
  std::optional<std::string> frame_id;
};

// A utility call as the core makes it: serialized arguments read by the core's
// reader, page objects found with evaluate_to_element and passed as handles.
// Reply: {"value": <the core's own text of the value>} or {"handle": <debug
// text>, "isElement": bool}.
rt::Task<Result<std::string>> utility_task(CorePagePtr self, UtilityInputs in) {
  if (auto open = check_open(*self); !open) co_return std::unexpected(std::move(open.error()));
  std::vector<SerializedValue> args;
  if (!in.args_json.empty()) {
    const json::ParseOptions parse_options{.max_depth = kSerializedJsonDepth};
    auto parsed = json::parse(in.args_json, parse_options);
    if (!parsed) co_return std::unexpected(CoreError::from_json(parsed.error()));
    if (!parsed->is_array()) co_return std::unexpected(CoreError::invalid_argument("args", "not a JSON array"));
    for (const auto& item : *parsed) {
      auto value = SerializedValue::from_json_value(item);
      if (!value) co_return std::unexpected(CoreError::from_json(value.error()));
      args.push_back(std::move(*value));
    }
  }
  std::vector<UtilityHandle> handles;
  for (auto& expression : in.handle_expressions) {
    auto element = co_await self->page.evaluate_to_element(std::move(expression), in.frame_id);
    if (!element) co_return std::unexpected(std::move(element.error()));
    auto handle = co_await element->remote_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    handles.push_back(handle->to_utility_handle());
  }
  auto result = co_await call_utility_evaluate(self->page, std::move(in.frame_id), std::move(in.expression),
                                               std::move(args), std::move(handles), in.is_fn, in.ret_val);
  if (!result) co_return std::unexpected(std::move(result.error()));
  nlohmann::json out;
  if (const auto* value = result->get_if<UtilityResult::Value>()) {
    out["value"] = value->value.serialize();
  } else if (const auto* handle = result->get_if<UtilityResult::Handle>()) {
    out["handle"] = debug_text(handle->handle);
    out["isElement"] = handle->is_element;
  }
  co_return out.dump();
}

JsResult<std::optional<std::string>> read_optional_text(napi_env env, napi_value value) {
  return binding::read_optional_string(env, value);
}

JsResult<std::optional<bool>> read_optional_bool(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (auto s = napi_typeof(env, value, &type); s != napi_ok) return binding::fail(s, "typeof");
  if (type == napi_undefined || type == napi_null) return std::optional<bool>();
  auto b = binding::read_bool(env, value);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<bool>(*b);
}

// CorePage.open(executablePath?, browser?): launches the browser, "chromium"
// (the default) or "firefox" (that executable, else the one the core finds),
// and makes the page.
napi_value core_page_open(napi_env env, napi_callback_info info) {
  return binding::async_function(
      env, info, 2,
      [](Call& call) -> JsResult<std::function<rt::Task<Result<CorePagePtr>>()>> {
        auto executable = read_optional_text(call.env, call.arg(0));
        if (!executable) return std::unexpected(std::move(executable.error()));
        auto name = read_optional_text(call.env, call.arg(1));
        if (!name) return std::unexpected(std::move(name.error()));
        auto kind = browser_kind(name->value_or("chromium"));
        if (!kind) return std::unexpected(binding::js_error_from_core(kind.error()));
        return [e = std::move(*executable), k = *kind]() mutable { return open_task(std::move(e), k); };
      },
      [](napi_env env, CorePagePtr page) { return binding::to_js(env, std::move(page)); });
}

// evaluate(expression, frameId?): the value's JSON text, undefined for undefined.
napi_value core_page_evaluate(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 2,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<std::optional<std::string>>>()>> {
        auto expression = binding::read_string(call.env, call.arg(0));
        if (!expression) return std::unexpected(std::move(expression.error()));
        auto frame_id = read_optional_text(call.env, call.arg(1));
        if (!frame_id) return std::unexpected(std::move(frame_id.error()));
        return [self, e = std::move(*expression), f = std::move(*frame_id)]() mutable {
          return evaluate_task(self, std::move(e), std::move(f));
        };
      },
      optional_text_to_js);
}

// goto(url): loads the URL and waits for its load event.
napi_value core_page_goto(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 1,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto url = binding::read_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        return [self, u = std::move(*url)]() mutable { return goto_task(self, std::move(u)); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// frames(): the JSON text of every frame.
napi_value core_page_frames(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 0,
      [](Call&, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        return [self] { return frames_task(self); };
      },
      [](napi_env env, std::string text) { return binding::js_string(env, text); });
}

// A method of (x, y) at a viewport point that resolves with undefined.
template <rt::Task<Result<void>> (*Task)(CorePagePtr, double, double)>
napi_value point_method(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 2,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto x = binding::read_f64(call.env, call.arg(0));
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = binding::read_f64(call.env, call.arg(1));
        if (!y) return std::unexpected(std::move(y.error()));
        return [self, x = *x, y = *y] { return Task(self, x, y); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// click(x, y): a left click at a viewport point, as element actions end.
napi_value core_page_click(napi_env env, napi_callback_info info) { return point_method<click_task>(env, info); }

// addInitScript(source): the script's identifier.
napi_value core_page_add_init_script(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 1,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        auto source = binding::read_string(call.env, call.arg(0));
        if (!source) return std::unexpected(std::move(source.error()));
        return [self, s = std::move(*source)]() mutable { return add_init_script_task(self, std::move(s)); };
      },
      [](napi_env env, std::string id) { return binding::js_string(env, id); });
}

// utility(isFn, retVal, expression, argsJson, handleExpressions, frameId?).
napi_value core_page_utility(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 6,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        UtilityInputs in;
        auto is_fn = read_optional_bool(call.env, call.arg(0));
        if (!is_fn) return std::unexpected(std::move(is_fn.error()));
        in.is_fn = *is_fn;
        auto ret_val = binding::read_bool(call.env, call.arg(1));
        if (!ret_val) return std::unexpected(std::move(ret_val.error()));
        in.ret_val = *ret_val;
        auto expression = binding::read_string(call.env, call.arg(2));
        if (!expression) return std::unexpected(std::move(expression.error()));
        in.expression = std::move(*expression);
        auto args = binding::read_string(call.env, call.arg(3));
        if (!args) return std::unexpected(std::move(args.error()));
        in.args_json = std::move(*args);
        auto handles = binding::read_string_list(call.env, call.arg(4));
        if (!handles) return std::unexpected(std::move(handles.error()));
        in.handle_expressions = std::move(*handles);
        auto frame_id = read_optional_text(call.env, call.arg(5));
        if (!frame_id) return std::unexpected(std::move(frame_id.error()));
        in.frame_id = std::move(*frame_id);
        return [self, in = std::move(in)]() mutable { return utility_task(self, std::move(in)); };
      },
      [](napi_env env, std::string text) { return binding::js_string(env, text); });
}

// mouseMove(x, y): the pointer moved to a viewport point.
napi_value core_page_mouse_move(napi_env env, napi_callback_info info) {
  return point_method<mouse_move_task>(env, info);
}

// mouseButton(down, x, y, clickCount): the left button pressed (down true) or
// released at a viewport point, as the clickCount-th press of a click.
napi_value core_page_mouse_button(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 4,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto down = binding::read_bool(call.env, call.arg(0));
        if (!down) return std::unexpected(std::move(down.error()));
        auto x = binding::read_f64(call.env, call.arg(1));
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = binding::read_f64(call.env, call.arg(2));
        if (!y) return std::unexpected(std::move(y.error()));
        auto count = binding::read_u32(call.env, call.arg(3));
        if (!count) return std::unexpected(std::move(count.error()));
        return [self, d = *down, x = *x, y = *y, c = *count] { return mouse_button_task(self, d, x, y, c); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// press(keyText): one key, or held keys and a key joined by "+", through the keyboard.
napi_value core_page_press(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 1,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto key = binding::read_string(call.env, call.arg(0));
        if (!key) return std::unexpected(std::move(key.error()));
        return [self, k = std::move(*key)]() mutable { return press_task(self, std::move(k)); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// collect(name): exposes a page function `name` that records its first argument.
napi_value core_page_collect(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 1,
      [](Call& call, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto name = binding::read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        return [self, n = std::move(*name)]() mutable { return collect_task(self, std::move(n)); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// collected(name): the JSON texts recorded so far for `name`, as a list of strings.
napi_value core_page_collected(napi_env env, napi_callback_info info) {
  return binding::sync_method<CorePage>(env, info, 1, [](Call& call, CorePage& self) -> JsResult<napi_value> {
    auto name = binding::read_string(call.env, call.arg(0));
    if (!name) return std::unexpected(std::move(name.error()));
    std::vector<std::string> texts;
    {
      std::lock_guard lock(self.collected->mutex);
      if (auto it = self.collected->calls.find(*name); it != self.collected->calls.end()) texts = it->second;
    }
    return binding::js_string(call.env, nlohmann::json(texts).dump());
  });
}

// close(): closes the browser and removes its folder; again is a no-op.
napi_value core_page_close(napi_env env, napi_callback_info info) {
  return binding::async_method<CorePage>(
      env, info, 0,
      [](Call&, CorePagePtr self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        return [self] { return close_task(self); };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// The engine and accessibility texts embedded in the core.
napi_value core_page_engine_source(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0,
                                [](Call& call) { return binding::js_string(call.env, engine_source()); });
}

napi_value core_page_accessibility_script(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0,
                                [](Call& call) { return binding::js_string(call.env, accessibility_script()); });
}

// pageScript(name): a page script or expression embedded in the core.
napi_value core_page_page_script(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto name = binding::read_string(call.env, call.arg(0));
    if (!name) return std::unexpected(std::move(name.error()));
    const std::map<std::string, std::string_view> scripts = {
        {"highlightSupport", highlight_support_script()}, {"picker", picker_script()},
        {"recorder", recorder_script()},                  {"toolHelpers", tool_helper_script()},
        {"pickerPoll", kPickerPollExpression},            {"hideHighlight", kHideHighlightExpression},
    };
    auto it = scripts.find(*name);
    if (it == scripts.end())
      return std::unexpected(binding::js_error_from_core(CoreError::invalid_argument("name", "no such page script")));
    return binding::js_string(call.env, it->second);
  });
}

// isPlainLocatorChain(text): whether the JavaScript code generator takes the
// locator text as written.
napi_value core_page_is_plain_locator_chain(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto text = binding::read_string(call.env, call.arg(0));
    if (!text) return std::unexpected(std::move(text.error()));
    return binding::js_boolean(call.env, is_plain_locator_chain(*text));
  });
}

// The start-up wrapper the core registers around an engine text.
napi_value core_page_engine_startup_source(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto text = binding::read_string(call.env, call.arg(0));
    if (!text) return std::unexpected(std::move(text.error()));
    return binding::js_string(call.env, engine_startup_source(*text));
  });
}

// The function through which the core makes utility calls.
napi_value core_page_utility_wrapper(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0,
                                [](Call& call) { return binding::js_string(call.env, kUtilityWrapper); });
}

// The part list the core writes for a selector text: [{"engine":..,"body":..},...].
napi_value core_page_selector_parts(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto selector = binding::read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto parts = parse_selector(*selector);
    if (!parts) return std::unexpected(binding::js_error_from_core(parts.error()));
    return binding::js_string(call.env, serialize_selector_parts(*parts));
  });
}

const binding::ClassDeclaration<CorePage> core_page_class(
    "CorePage", {
                    binding::static_method("open", core_page_open),
                    binding::static_method("engineSource", core_page_engine_source),
                    binding::static_method("accessibilityScript", core_page_accessibility_script),
                    binding::static_method("selectorParts", core_page_selector_parts),
                    binding::static_method("engineStartupSource", core_page_engine_startup_source),
                    binding::static_method("utilityWrapper", core_page_utility_wrapper),
                    binding::static_method("pageScript", core_page_page_script),
                    binding::static_method("isPlainLocatorChain", core_page_is_plain_locator_chain),
                    binding::method("evaluate", core_page_evaluate),
                    binding::method("goto", core_page_goto),
                    binding::method("frames", core_page_frames),
                    binding::method("click", core_page_click),
                    binding::method("addInitScript", core_page_add_init_script),
                    binding::method("utility", core_page_utility),
                    binding::method("mouseMove", core_page_mouse_move),
                    binding::method("mouseButton", core_page_mouse_button),
                    binding::method("press", core_page_press),
                    binding::method("collect", core_page_collect),
                    binding::method("collected", core_page_collected),
                    binding::method("close", core_page_close),
                });

}  // namespace
}  // namespace kestrune::testing
