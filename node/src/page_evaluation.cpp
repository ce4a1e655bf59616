// Script in a page: evaluation in the main frame, init scripts for every new document, and
// script and style elements added to the current document.
#include <node_api.h>

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/options.hpp"
#include "binding/rehydrate.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page_methods.hpp"
#include "tag_scripts.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

// Runs script in a page on behalf of JavaScript callers. An EvaluateCall joins a page function
// with its serialized argument; it is read once from the call and then used by the evaluate or the
// handle task, both of which work on the main frame. Init scripts and tags take another path: init
// scripts are registered on the page, and a tag becomes a script expression that is evaluated
// through the page's backend. Values go back through a converter passed as each method's last
// lambda.
struct EvaluateCall {
  PageFunction function;
  SerializedArgument arg;
};

// The page function, then its argument: undefined and null give the value undefined.
JsResult<EvaluateCall> read_evaluate_call(const Call& call) {
  auto function = read_page_function(call.env, call.arg(0));
  if (!function) return std::unexpected(std::move(function.error()));
  auto arg = read_evaluate_arg(call.env, call.arg(1));
  if (!arg) return std::unexpected(std::move(arg.error()));
  return EvaluateCall{std::move(*function), *arg ? std::move(**arg) : SerializedArgument{}};
}

// Looks the main frame up when the task runs, not when the method is called. It owns `read`, so
// the text and the argument can be moved into the frame's call.
rt::Task<Result<SerializedValue>> evaluate_task(Page page, EvaluateCall read) {
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await frame->evaluate(std::move(read.function.text), std::move(read.arg), read.function.is_function);
}

// Works like evaluate_task, but leaves the result in the page and yields a handle to it.
rt::Task<Result<JSHandle>> evaluate_handle_task(Page page, EvaluateCall read) {
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await frame->evaluate_handle(std::move(read.function.text), std::move(read.arg),
                                            read.function.is_function);
}

// A script evaluated for its effect; a returned promise is awaited, the value dropped.
rt::Task<Result<void>> run_script(Page page, std::string script) {
  auto value = co_await page.backend().evaluate(std::move(script));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Result<void>{};
}

// Adds the element the expression makes.
rt::Task<Result<void>> add_tag_task(Page page, Result<std::string> expression) {
  // The expression arrives still wrapped in its result, so a failure to build it becomes a
  // rejected promise through the same path as a failed script, and nothing is evaluated.
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  co_return co_await run_script(std::move(page), std::move(*expression));
}

}  // namespace

// The main frame's evaluation, sent from this thread at once where it can be.
napi_value page_evaluate(napi_env env, napi_callback_info info) {
  // Holds what both ways of evaluating need: the direct start and the task used when that is not
  // possible.
  struct Input {
    Page page;
    EvaluateCall read;
  };
  return startable_method<SerializedValue, PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Input> {
        auto read = read_evaluate_call(call);
        if (!read) return std::unexpected(std::move(read.error()));
        return Input{self->page, std::move(*read)};
      },
      [](Input& input, const auto& make_settle) {
        // Answers false when there is no main frame or the frame does not start the evaluation.
        // The missing frame is not reported here; evaluate_task looks it up again and returns the
        // error. The text and argument are passed without a move because the task still needs them
        // after a false answer.
        auto frame = input.page.main_frame();
        return frame && frame->start_evaluate(input.read.function.text, input.read.arg,
                                              input.read.function.is_function, [&] { return make_settle(); });
      },
      [](Input&& input) -> Factory<SerializedValue> {
        // Runs after the attempt to start, so the input can now be moved. The factory itself keeps
        // its copy, as its captures are const, and the task gets another.
        return [page = std::move(input.page), read = std::move(input.read)]() { return evaluate_task(page, read); };
      },
      [](napi_env env, SerializedValue value) { return rehydrate(env, value); });
}

// A handle also for an element: never an ElementHandle.
napi_value page_evaluate_handle(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<JSHandle>> {
        auto read = read_evaluate_call(call);
        if (!read) return std::unexpected(std::move(read.error()));
        return [page = self->page, read = std::move(*read)]() { return evaluate_handle_task(page, read); };
      },
      [](napi_env env, JSHandle handle) { return js_handle_to_js(env, std::move(handle)); });
}

// Registers a script with an optional argument on the page, and resolves to a disposable made from
// what the page returns.
napi_value page_add_init_script(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<Disposable>> {
        auto read = read_init_script_call(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        return [page = self->page, read = std::move(*read)]() {
          return page.add_init_script(read.source, read.arg);
        };
      },
      [](napi_env env, Disposable disposable) { return disposable_to_js(env, std::move(disposable)); });
}

// Removes an init script by its identifier, which must be a string. It goes straight to the
// backend, whereas adding goes through the page.
napi_value page_remove_init_script(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto identifier = read_string(call.env, call.arg(0));
        if (!identifier) return std::unexpected(std::move(identifier.error()));
        return [page = self->page, identifier = std::move(*identifier)]() {
          return page.backend().remove_init_script(identifier);
        };
      },
      js_undefined);
}

napi_value page_add_style_tag(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        // The flag tells the shared reader which tag is meant: false here with two arguments, true
        // for a script tag with three. The two must change together.
        auto args = read_tag_args(call, false);
        if (!args) return std::unexpected(std::move(args.error()));
        return [page = self->page, args = std::move(*args)]() {
          // The expression is built only when the factory runs. The message is handed to the
          // builder as text for a stylesheet that fails to load.
          return add_tag_task(page, style_tag_expression(args, "Failed to load stylesheet"));
        };
      },
      js_undefined);
}

// Follows the same steps as the style tag: read the arguments, build the expression, evaluate it.
// The promise resolves to undefined, not to a handle of the new element.
napi_value page_add_script_tag(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 3,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto args = read_tag_args(call, true);
        if (!args) return std::unexpected(std::move(args.error()));
        return [page = self->page, args = std::move(*args)]() {
          return add_tag_task(page, script_tag_expression(args, "Failed to load script"));
        };
      },
      js_undefined);
}

}  // namespace kestrune::binding
