#pragma once
// Readers of arguments that take several JavaScript shapes, shared by every class that takes
// them, and the JavaScript form of an optional bounding box.
#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/options.hpp"
#include "values/input_files.hpp"
#include "values/script_text.hpp"
#include "network/route.hpp"

namespace kestrune::binding {

// A JavaScript function argument, valid while the call that read it runs.
struct JsFunction {
  napi_value value = nullptr;
};

// A glob text, a pattern, or a predicate function. Fails with
// "Value is none of these types `String`, `JsRegExpLike`, `Function`, " (InvalidArg).
using UrlMatcherArg = std::variant<std::string, JsRegExpLike, JsFunction>;
JsResult<UrlMatcherArg> read_url_matcher(napi_env env, napi_value value);

// The URL matcher a task owns: the function of `UrlMatcherArg` is already wrapped as a
// predicate by the calling method.
using UrlMatcherTaskArg = std::variant<std::string, JsRegExpLike, UrlMatcher::Predicate>;
// Compiles the glob or pattern (absent flags count as none). Runs in the task, so its
// InvalidArgument "url" failures reject the promise.
Result<UrlMatcher> to_core_url_matcher(UrlMatcherTaskArg arg);

struct InitScriptArg {
  enum class Kind { Function, Script, Content, Path };
  Kind kind = Kind::Script;
  std::string text;  // function source, script text, content text or file path
};
JsResult<InitScriptArg> read_init_script(napi_env env, napi_value value);

// The two arguments of an `addInitScript` call: the script, then its argument (undefined
// gives none, null the JSON null, anything else its JSON value).
struct InitScriptCall {
  InitScriptSource source;
  std::optional<nlohmann::json> arg;
};
JsResult<InitScriptCall> read_init_script_call(napi_env env, napi_value script, napi_value arg);

// Any value as text (JavaScript's string conversion); the flag says it was a function.
struct PageFunction {
  std::string text;
  bool is_function = false;
};
JsResult<PageFunction> read_page_function(napi_env env, napi_value value);

struct SelectOptionValue {
  std::optional<std::string> value;
  std::optional<std::string> label;
  std::optional<uint32_t> index;
  static constexpr std::string_view kName = "SelectOptionValue";
  static constexpr auto fields() {
    using R = SelectOptionValue;
    return std::tuple{field("value", &R::value, read_string), field("label", &R::label, read_string),
                      field("index", &R::index, read_u32)};
  }
};
JsResult<std::vector<SelectOptionValue>> read_select_option_values(napi_env env, napi_value value);

// Paths or payloads; payload bytes are copied at once. `method` names the caller in the
// type error ("setInputFiles", "drop payload files").
JsResult<InputFiles> read_input_files(napi_env env, napi_value value, std::string_view method);

// A new plain object {x, y, width, height}, or null for no box.
JsResult<napi_value> bounding_box_to_js(napi_env env, double x, double y, double width, double height);
template <class Box>
JsResult<napi_value> bounding_box_to_js(napi_env env, const std::optional<Box>& box) {
  if (!box) {
    napi_value null = nullptr;
    if (auto s = napi_get_null(env, &null); s != napi_ok) return fail(s, "Failed to create napi null value");
    return null;
  }
  return bounding_box_to_js(env, box->x, box->y, box->width, box->height);
}

}  // namespace kestrune::binding
