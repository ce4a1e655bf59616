// Page settings: time-outs, the closed state, media emulation, the viewport, extra headers,
// the storage state and focus.
#include <node_api.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "context_options.hpp"
#include "json_values.hpp"
#include "page_members.hpp"
#include "util/json.hpp"

namespace kestrune::binding {

namespace {

// A media field: a text sets it, null resets it, undefined leaves it as it is.
JsResult<std::optional<std::string>> read_text_or_null(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  // Null has to be told apart before the text is read. The empty optional is a successful value
  // here and stands for the reset.
  if (*type == napi_null) return std::optional<std::string>();
  auto text = read_string(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Options of emulateMedia. Each field goes through read_text_or_null, so a null from the caller
// stays distinct from a property that was left out.
struct EmulateMediaOptions {
  MediaFeature media;
  MediaFeature color_scheme;
  MediaFeature reduced_motion;
  MediaFeature forced_colors;
  MediaFeature contrast;
  static constexpr std::string_view kName = "EmulateMediaOptions";
  static constexpr auto fields() {
    using R = EmulateMediaOptions;
    return std::tuple{field("media", &R::media, read_text_or_null),
                      field("colorScheme", &R::color_scheme, read_text_or_null),
                      field("reducedMotion", &R::reduced_motion, read_text_or_null),
                      field("forcedColors", &R::forced_colors, read_text_or_null),
                      field("contrast", &R::contrast, read_text_or_null)};
  }
};

// Both sizes come back as one text from a single evaluation, for example {"w":1280,"h":720}, so
// they belong to the same moment.
constexpr std::string_view kViewportScript = "JSON.stringify({w:window.innerWidth,h:window.innerHeight})";

// Evaluates the script, parses its text and narrows the two sizes. Its error type is BindingError,
// so a core error is converted here, and the range check can report one of its own.
rt::Task<std::expected<std::pair<std::int32_t, std::int32_t>, BindingError>> read_viewport(Page page) {
  auto value = co_await page.backend().evaluate(std::string(kViewportScript));
  if (!value) co_return std::unexpected(js_error_from_core(value.error()));
  // A result that isn't a string becomes an empty text, which is not valid JSON and is dealt with
  // by the parse below.
  const std::string text = value->is_string() ? value->get<std::string>() : std::string();
  // With exceptions switched off by the last argument, malformed text gives a discarded value
  // instead of throwing inside the coroutine.
  const auto record = nlohmann::json::parse(text, nullptr, false);
  // A side that yields no integer counts as 0.
  const std::int64_t width = json::as_i64(json::member(record, "w")).value_or(0);
  const std::int64_t height = json::as_i64(json::member(record, "h")).value_or(0);
  // The sizes are still 64 bits wide here, so the check must come before the casts: 2147483647
  // passes, while 2147483648 ends in an error that names the side.
  for (auto [name, size] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (size < std::numeric_limits<std::int32_t>::min() || size > std::numeric_limits<std::int32_t>::max())
      co_return std::unexpected(BindingError{napi_generic_failure, fmt::format("viewport {} {} exceeds i32::MAX", name, size)});
  }
  co_return std::pair{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// The outcome of the focus request is not reported.
rt::Task<Result<void>> focus_page(Page page) {
  // The request is still awaited, so the caller's promise settles after it has run, even when it
  // failed.
  auto ignored = co_await page.backend().evaluate("window.focus()");
  (void)ignored;
  co_return Result<void>();
}

// Shared body of the two time-out setters; the flag picks the page's navigation default or its
// general one at compile time.
template <bool Navigation>
napi_value set_page_timeout(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 1, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    // Read as a double because Infinity is an accepted time-out and has no integer form.
    auto ms = read_f64(call.env, call.arg(0));
    if (!ms) return std::unexpected(std::move(ms.error()));
    if constexpr (Navigation)
      self.page.set_default_navigation_timeout(whole_millis(*ms));
    else
      self.page.set_default_timeout(whole_millis(*ms));
    return js_undefined(call.env);
  });
}

}  // namespace

napi_value page_default_timeout(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    // A time-out without limit reads back as it was given: Infinity.
    const std::uint64_t ms = self.page.default_timeout();
    // The limit value and anything above it show as Infinity; a smaller one such as 30000 is
    // returned as that number.
    const double shown = ms >= kNoTimeLimit ? std::numeric_limits<double>::infinity() : static_cast<double>(ms);
    return js_number(call.env, shown);
  });
}

napi_value page_set_default_timeout(napi_env env, napi_callback_info info) {
  return set_page_timeout<false>(env, info);
}

napi_value page_set_default_navigation_timeout(napi_env env, napi_callback_info info) {
  return set_page_timeout<true>(env, info);
}

// Answers at once from the page object, without a task or a promise.
napi_value page_is_closed(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    return js_boolean(call.env, self.page.is_closed());
  });
}

napi_value page_emulate_media(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto options = read_optional_record<EmulateMediaOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // Without options this default-constructed request is still sent to the page.
        EmulatedMedia request;
        if (*options) {
          // Filled by position, so the order here must follow the member order of EmulatedMedia.
          // The five sources share one type, and a swap could compile unnoticed.
          request = EmulatedMedia{std::move((*options)->media), std::move((*options)->color_scheme),
                                  std::move((*options)->reduced_motion), std::move((*options)->forced_colors),
                                  std::move((*options)->contrast)};
        }
        return [page = self->page, request = std::move(request)]() { return page.emulate_media(request); };
      },
      [](napi_env env) { return js_undefined(env); });
}

napi_value page_set_viewport_size(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        // The size is not optional: a failed read rejects the call, and there is no fallback to a
        // default size.
        auto size = read_record<NapiViewportSize>(call.env, call.arg(0));
        if (!size) return std::unexpected(std::move(size.error()));
        // Just the two numbers are captured, so nothing of the JavaScript object is needed once
        // the task runs.
        return [page = self->page, width = size->width, height = size->height]() {
          return page.set_viewport_size(width, height);
        };
      },
      [](napi_env env) { return js_undefined(env); });
}

// Uses JsFactory where its neighbours use Factory, because read_viewport fails with a BindingError
// and not with a core error.
napi_value page_viewport_size(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<JsFactory<std::pair<std::int32_t, std::int32_t>>> {
        return [page = self->page]() { return read_viewport(page); };
      },
      [](napi_env env, std::pair<std::int32_t, std::int32_t> size) -> JsResult<napi_value> {
        // The size reaches JavaScript as an array with the width first: 1280 by 720 gives [1280,
        // 720]. A failed step returns its error and the array is dropped.
        napi_value array = nullptr;
        if (auto s = napi_create_array_with_length(env, 2, &array); s != napi_ok)
          return fail(s, "Failed to create napi Array");
        for (uint32_t i = 0; i < 2; ++i) {
          auto number = js_number(env, i == 0 ? size.first : size.second);
          if (!number) return number;
          if (auto s = napi_set_element(env, array, i, *number); s != napi_ok)
            return fail(s, fmt::format("Failed to set element with index `{}`", i));
        }
        return array;
      });
}

napi_value page_set_extra_http_headers(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto type = type_of(call.env, call.arg(0));
        if (!type) return std::unexpected(std::move(type.error()));
        // Checked before the headers are read, so that the error can name the type received. Null,
        // undefined and functions have types of their own and are refused, while an array counts
        // as an object and goes on to the reader.
        if (*type != napi_object)
          return fail(napi_object_expected,
                      fmt::format("Expected an object of header names and values, got {}", type_name(*type)));
        auto headers = read_header_object(call.env, call.arg(0));
        if (!headers) return std::unexpected(std::move(headers.error()));
        return [page = self->page, headers = std::move(*headers)]() { return page.set_extra_http_headers(headers); };
      },
      [](napi_env env) { return js_undefined(env); });
}

napi_value page_storage_state(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<nlohmann::json>> {
        // The state stays a C++ JSON value while the task runs; JavaScript values are made from it
        // in the conversion, where the environment is at hand.
        return [page = self->page]() { return page.storage_state(); };
      },
      [](napi_env env, nlohmann::json state) { return json_to_js(env, state); });
}

// Resolves with undefined whether or not the focus script succeeded, since focus_page reports
// success in both cases.
napi_value page_bring_to_front(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        return [page = self->page]() { return focus_page(page); };
      },
      [](napi_env env) { return js_undefined(env); });
}

}  // namespace kestrune::binding
