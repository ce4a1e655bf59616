#pragma once
// The option records of the element actions of Frame and Locator, converted into the core's
// options, and the task shapes their methods share.
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/js_error.hpp"
#include "binding/options.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"

namespace kestrune::binding {

template <class R>
using Factory = std::function<rt::Task<Result<R>>()>;
// For tasks that convert options themselves: their refusals carry their own texts.
template <class R>
using JsFactory = std::function<rt::Task<std::expected<R, BindingError>>()>;

// Result converters: `null` for no text.
JsResult<napi_value> optional_text_to_js(napi_env env, std::optional<std::string> text);
JsResult<napi_value> text_to_js(napi_env env, std::string text);
JsResult<napi_value> bool_to_js(napi_env env, bool value);
// A new Buffer with a copy of the bytes.
JsResult<napi_value> bytes_to_js(napi_env env, const std::vector<std::uint8_t>& bytes);
// A new array of strings.
JsResult<napi_value> strings_to_js(napi_env env, std::vector<std::string> texts);

std::optional<std::uint64_t> optional_millis(const std::optional<double>& ms);

kestrune::FillOptions to_core(std::optional<FillOptions> options);
kestrune::TypeOptions to_core(std::optional<TypeOptions> options);
kestrune::TypeOptions to_core(std::optional<PressOptions> options);
kestrune::CheckOptions to_core(std::optional<CheckOptions> options);
kestrune::SelectOptionOptions to_core(std::optional<SelectOptionOptions> options);
kestrune::SetInputFilesOptions to_core(std::optional<SetInputFilesOptions> options);
kestrune::DispatchEventOptions to_core(std::optional<DispatchEventOptions> options);
kestrune::DragAndDropOptions to_core(std::optional<DragAndDropOptions> options);
std::vector<kestrune::SelectOptionValue> to_core(std::vector<SelectOptionValue> values);

// Converts the pointer options (a refusal ends the task before the page is touched), then
// awaits `act` with them.
template <class Core, class Act>
rt::Task<std::expected<void, BindingError>> act_converted(JsResult<std::optional<Core>> options, Act act) {
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto done = co_await act(options->value_or(Core{}));
  if (!done) co_return std::unexpected(js_error_from_core(done.error()));
  co_return std::expected<void, BindingError>{};
}

}  // namespace kestrune::binding
