#pragma once
// The element methods that Frame, Locator and Page share, made from one table.
//
// A method is a place (how `this` reaches a locator) and an operation (the arguments it reads
// after the selector, what it runs on the locator, how its value becomes JavaScript):
//
//   napi_value frame_click(napi_env env, napi_callback_info info) {
//     return element_method<OnFrame, ops::Click>(env, info);
//   }
//
// A Locator acts on itself. A Frame and a Page read a selector first and act through a strict
// locator on the frame (for a page its main frame, taken when the task runs; a page without
// one rejects). Arguments are read in order and the first refusal is thrown; the operation's
// own refusals (an unknown button) and the core's errors reject the promise.
#include <node_api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "action_args.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"

namespace kestrune::binding {

template <class V>
using OpTask = rt::Task<std::expected<V, BindingError>>;

// ---- places

struct OnLocator {
  using Self = Locator;
  using Handle = Locator;
  static constexpr std::size_t kSelectors = 0;
  static Handle handle(const Locator& self) { return self; }
  static Result<Locator> locate(const Locator& self, const std::string&) { return self; }
};

struct OnFrame {
  using Self = Frame;
  using Handle = Frame;
  static constexpr std::size_t kSelectors = 1;
  static Handle handle(const Frame& self) { return self; }
  static Result<Locator> locate(const Frame& frame, const std::string& selector) { return frame.locator(selector); }
};

struct OnPage {
  using Self = PageRecord;
  using Handle = Page;
  static constexpr std::size_t kSelectors = 1;
  static Handle handle(const PageRecord& self) { return self.page; }
  static Result<Locator> locate(const Page& page, const std::string& selector) {
    auto frame = page.main_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    return frame->locator(selector);
  }
};

// ---- argument lists

// The values of `Readers`, read from consecutive arguments; reading stops at the first refusal.
template <auto... Readers>
struct Reads {
  using Args = std::tuple<typename std::invoke_result_t<decltype(Readers), napi_env, napi_value>::value_type...>;
  static constexpr std::size_t kCount = sizeof...(Readers);
  static JsResult<Args> read(const Call& call, std::size_t at) {
    Args args;
    if constexpr (kCount > 0) {
      std::optional<BindingError> error;
      std::size_t index = at;
      auto one = [&](auto reader, auto& slot) {
        auto value = reader(call.env, call.arg(index++));
        if (!value) {
          error = std::move(value.error());
          return false;
        }
        slot = std::move(*value);
        return true;
      };
      std::apply([&](auto&... slots) { (one(Readers, slots) && ...); }, args);
      if (error) return std::unexpected(std::move(*error));
    }
    return args;
  }
};

JsResult<std::string> read_text_arg(napi_env env, napi_value value);
JsResult<InputFiles> read_files_arg(napi_env env, napi_value value);

// ---- operations on one locator

namespace ops {

#define KESTRUNE_ELEMENT_OP(Name, Value, Convert, ...)            \
  struct Name : Reads<__VA_ARGS__> {                                \
    using Result = Value;                                           \
    static OpTask<Value> run(Locator locator, Args args);          \
    static constexpr auto to_js = Convert;                          \
  }

// Actions.
KESTRUNE_ELEMENT_OP(Click, void, js_undefined, read_optional_record<ClickOptions>);
KESTRUNE_ELEMENT_OP(DblClick, void, js_undefined, read_optional_record<DblClickOptions>);
KESTRUNE_ELEMENT_OP(Hover, void, js_undefined, read_optional_record<HoverOptions>);
KESTRUNE_ELEMENT_OP(Tap, void, js_undefined, read_optional_record<TapOptions>);
KESTRUNE_ELEMENT_OP(Focus, void, js_undefined);
KESTRUNE_ELEMENT_OP(Fill, void, js_undefined, read_text_arg, read_optional_record<FillOptions>);
KESTRUNE_ELEMENT_OP(Type, void, js_undefined, read_text_arg, read_optional_record<TypeOptions>);
KESTRUNE_ELEMENT_OP(Press, void, js_undefined, read_text_arg, read_optional_record<PressOptions>);
KESTRUNE_ELEMENT_OP(Check, void, js_undefined, read_optional_record<CheckOptions>);
KESTRUNE_ELEMENT_OP(Uncheck, void, js_undefined, read_optional_record<CheckOptions>);
KESTRUNE_ELEMENT_OP(SetChecked, void, js_undefined, read_bool, read_optional_record<CheckOptions>);
KESTRUNE_ELEMENT_OP(SelectOption, std::vector<std::string>, strings_to_js, read_select_option_values,
                    read_optional_record<SelectOptionOptions>);
KESTRUNE_ELEMENT_OP(SetInputFiles, void, js_undefined, read_files_arg, read_optional_record<SetInputFilesOptions>);
KESTRUNE_ELEMENT_OP(DispatchEvent, void, js_undefined, read_text_arg, read_optional_json,
                    read_optional_record<DispatchEventOptions>);

// Reads of the first match; none of them is strict. Each ends by its own time-out, else the
// page's default.
KESTRUNE_ELEMENT_OP(TextContent, std::optional<std::string>, optional_text_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(InnerText, std::string, text_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(InnerHtml, std::string, text_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(InputValue, std::string, text_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(GetAttribute, std::optional<std::string>, optional_text_to_js, read_text_arg,
                    read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsChecked, bool, bool_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsDisabled, bool, bool_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsEditable, bool, bool_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsEnabled, bool, bool_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsHidden, bool, bool_to_js, read_optional_record<TimeoutOptions>);
KESTRUNE_ELEMENT_OP(IsVisible, bool, bool_to_js, read_optional_record<TimeoutOptions>);

#undef KESTRUNE_ELEMENT_OP

}  // namespace ops

// ---- the makers

template <class Place, class Op>
OpTask<typename Op::Result> run_element_op(typename Place::Handle handle, std::string selector,
                                           typename Op::Args args) {
  auto locator = Place::locate(handle, selector);
  if (!locator) co_return std::unexpected(js_error_from_core(locator.error()));
  co_return co_await Op::run(std::move(*locator), std::move(args));
}

template <class Place, class Op>
napi_value element_method(napi_env env, napi_callback_info info) {
  using Self = typename Place::Self;
  using Factory = std::function<OpTask<typename Op::Result>()>;
  return async_method<Self>(
      env, info, Place::kSelectors + Op::kCount,
      [](Call& call, std::shared_ptr<Self> self) -> JsResult<Factory> {
        std::string selector;
        if constexpr (Place::kSelectors == 1) {
          auto text = read_string(call.env, call.arg(0));
          if (!text) return std::unexpected(std::move(text.error()));
          selector = std::move(*text);
        }
        auto args = Op::read(call, Place::kSelectors);
        if (!args) return std::unexpected(std::move(args.error()));
        return [handle = Place::handle(*self), selector = std::move(selector), args = std::move(*args)]() {
          return run_element_op<Place, Op>(handle, selector, args);
        };
      },
      Op::to_js);
}

// `dragAndDrop(source, target, options)`: both locators strict unless `strict` says otherwise.
// The source is located first.
OpTask<void> drag_between(Result<Locator> source, Result<Locator> target, std::optional<DragAndDropOptions> options);

template <class Place>
napi_value drag_and_drop_method(napi_env env, napi_callback_info info) {
  using Self = typename Place::Self;
  static_assert(Place::kSelectors == 1);
  return async_method<Self>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Self> self) -> JsResult<std::function<OpTask<void>()>> {
        auto args = Reads<read_text_arg, read_text_arg, read_optional_record<DragAndDropOptions>>::read(call, 0);
        if (!args) return std::unexpected(std::move(args.error()));
        return [handle = Place::handle(*self), args = std::move(*args)]() {
          auto source = Place::locate(handle, std::get<0>(args));
          auto target = Place::locate(handle, std::get<1>(args));
          return drag_between(std::move(source), std::move(target), std::get<2>(args));
        };
      },
      js_undefined);
}

}  // namespace kestrune::binding
