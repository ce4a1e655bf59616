#pragma once
// What the raw input methods of Page, Mouse, Keyboard and Touchscreen share: reading their
// numbers, the task that checks a count read as a signed integer before any input is sent,
// and the page getters of the device objects.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "binding/call.hpp"
#include "binding/js_error.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

using InputResult = std::expected<void, BindingError>;

// The numbers of arguments `first` to `first + N - 1`, in order; the first that is not a
// number is the error.
template <std::size_t N>
JsResult<std::array<double, N>> read_input_numbers(const Call& call, std::size_t first = 0) {
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto value = read_f64(call.env, call.arg(first + i));
    if (!value) return std::unexpected(std::move(value.error()));
    out[i] = *value;
  }
  return out;
}

// Refuses a negative count with `refusal` (before `act` runs), else awaits `act` with the
// count (`fallback` when none was given); a core error of `act` becomes the rejection.
rt::Task<InputResult> act_with_count(std::optional<std::int32_t> count, std::optional<std::uint32_t> fallback,
                                     std::string refusal,
                                     std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> act);

// The work of one input call on `page`, run in the page's input order
// (core/README.md "Threads"): the calls of a page's keyboard, mouse and
// touchscreen, and the page's own input methods, reach the browser in the
// order they were made.
template <class F>
auto input_in_order(Page page, F work) {
  using Work = std::invoke_result_t<F&>;
  using R = typename Work::value_type;
  return std::function<Work()>([page = std::move(page), work = std::move(work)]() {
    return in_input_order<R>(page, std::function<Work()>(work));
  });
}

// The getter of a page's device: a new instance over the page on every read.
template <class Device>
napi_value page_device(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0,
                                 [](Call& call, PageRecord& self) { return to_js(call.env, Device(self.page)); });
}

}  // namespace kestrune::binding
