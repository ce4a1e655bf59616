/*
 * Turns JavaScript arguments that may come in several shapes into one C++ form each, and a box of
 * four numbers into a JavaScript object. The readers ask for the value's type first, branch on it,
 * and return the first error to the caller instead of throwing it. What takes a napi_env must run
 * on the JavaScript thread during the call. URL matchers therefore go in two steps: the value is
 * read during the call, and the owned result is compiled later without an environment.
 */
#include "binding/arguments.hpp"

#include <fmt/format.h>

namespace kestrune::binding {

namespace {

// Converts as JavaScript's String(value) does: a function gives its source text and 5 gives "5".
// An object's own toString may run here, and a symbol cannot be converted, so the call can fail
// with a JavaScript exception.
JsResult<std::string> to_js_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (auto s = napi_coerce_to_string(env, value, &text); s != napi_ok) {
    return fail(s, "Failed to convert a value into a string");
  }
  return read_string(env, text);
}

// A bare string fills only `value`; label and index stay unset.
JsResult<SelectOptionValue> option_of_text(napi_env env, napi_value value) {
  auto text = read_string(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return SelectOptionValue{.value = std::move(*text)};
}

// Reads the binding's record, then consumes it to make the core's payload. It has the shape of an
// element reader, so read_list can use it for arrays as well.
JsResult<kestrune::FilePayload> read_payload(napi_env env, napi_value value) {
  auto payload = read_record<FilePayload>(env, value);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return std::move(*payload).to_core();
}

}  // namespace

JsResult<UrlMatcherArg> read_url_matcher(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_string || *type == napi_object) {
    // A failed read is not returned. Control drops to the common message at the end, so an object
    // that is no pattern gets the same error as a number.
    if (auto r = read_string_or_regex(env, value)) {
      if (auto* text = std::get_if<std::string>(&*r)) return UrlMatcherArg(std::move(*text));
      return UrlMatcherArg(std::get<JsRegExpLike>(std::move(*r)));
    }
  } else if (*type == napi_function) {
    return UrlMatcherArg(JsFunction{value});
  }
  return fail(napi_invalid_arg, "Value is none of these types `String`, `JsRegExpLike`, `Function`, ");
}

// Failures to compile the glob or pattern are returned as core errors, unchanged.
Result<UrlMatcher> to_core_url_matcher(UrlMatcherTaskArg arg) {
  if (auto* glob = std::get_if<std::string>(&arg)) return url_glob_matcher(*glob);
  if (auto* pattern = std::get_if<JsRegExpLike>(&arg)) {
    auto regex = compile_js_regex(pattern->source, pattern->flags.value_or(""));
    if (!regex) return std::unexpected(std::move(regex.error()));
    return UrlMatcher{UrlMatcher::Regex{std::move(*regex)}};
  }
  // The two other alternatives have returned by now, so this std::get cannot throw.
  return UrlMatcher{std::get<UrlMatcher::Predicate>(std::move(arg))};
}

// Reduces the script to a kind and a text. For a path the text is the path itself; no file is
// opened here.
JsResult<InitScriptArg> read_init_script(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  switch (*type) {
    case napi_string: {
      auto text = read_string(env, value);
      if (!text) return std::unexpected(std::move(text.error()));
      return InitScriptArg{InitScriptArg::Kind::Script, std::move(*text)};
    }
    case napi_function: {
      auto source = to_js_text(env, value);
      if (!source) return std::unexpected(std::move(source.error()));
      return InitScriptArg{InitScriptArg::Kind::Function, std::move(*source)};
    }
    case napi_object: {
      // The order decides: with both fields present, content wins and path is not looked at.
      for (auto [name, kind] : {std::pair{"content", InitScriptArg::Kind::Content},
                                std::pair{"path", InitScriptArg::Kind::Path}}) {
        auto property = get_field(env, value, name);
        if (!property) return std::unexpected(std::move(property.error()));
        // Only an absent field moves on to the next name. One that is present but cannot be read
        // as a string fails the call, even if the other field would do.
        if (!*property) continue;
        auto text = read_string(env, **property);
        if (!text) return std::unexpected(std::move(text.error()));
        return InitScriptArg{kind, std::move(*text)};
      }
      return fail(napi_generic_failure, "Either path or content property must be present");
    }
    // Null lands here, since Node-API gives it a type of its own. An array counts as an object and
    // goes through the field lookup above.
    default:
      return fail(napi_generic_failure,
                  fmt::format("addInitScript expects Function | string | {{ path?, content? }}, got {}", type_name(*type)));
  }
}

// The script is read before its argument, so when both are bad the script's error is the one
// reported.
JsResult<InitScriptCall> read_init_script_call(napi_env env, napi_value script_value, napi_value arg_value) {
  auto script = read_init_script(env, script_value);
  if (!script) return std::unexpected(std::move(script.error()));
  auto type = type_of(env, arg_value);
  if (!type) return std::unexpected(std::move(type.error()));
  InitScriptCall out;
  if (*type == napi_null) {
    out.arg = nlohmann::json(nullptr);
  } else if (*type != napi_undefined) {
    auto json = read_json(env, arg_value);
    if (!json) return std::unexpected(std::move(json.error()));
    out.arg = std::move(*json);
  }
  // Script and Content both become Text through the default branch; their difference ends here. A
  // new kind needs its own case unless it is plain script text too.
  switch (script->kind) {
    case InitScriptArg::Kind::Function: out.source.value = InitScriptSource::Function{std::move(script->text)}; break;
    case InitScriptArg::Kind::Path: out.source.value = InitScriptSource::Path{std::move(script->text)}; break;
    default: out.source.value = InitScriptSource::Text{std::move(script->text)}; break;
  }
  return out;
}

// The type is taken from the original value, because the conversion leaves only a string. The
// function () => 1 and the string "() => 1" give the same text and differ only in the flag.
JsResult<PageFunction> read_page_function(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  auto text = to_js_text(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return PageFunction{std::move(*text), *type == napi_function};
}

// A single string or object gives a vector of one, and an empty array an empty vector. One bad
// element fails the whole call.
JsResult<std::vector<SelectOptionValue>> read_select_option_values(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_string) {
    auto one = option_of_text(env, value);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<SelectOptionValue>{std::move(*one)};
  }
  if (*type != napi_object) {
    return fail(napi_generic_failure,
                fmt::format("selectOption expects string | string[] | object | object[], got {}", type_name(*type)));
  }
  // Arrays also report napi_object, so this check must come before the value is read as a single
  // record.
  bool is_array = false;
  if (auto s = napi_is_array(env, value, &is_array); s != napi_ok) return fail(s, "Failed to check for an array");
  if (!is_array) {
    auto one = read_record<SelectOptionValue>(env, value);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<SelectOptionValue>{std::move(*one)};
  }
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  std::vector<SelectOptionValue> out;
  out.reserve(*length);
  for (uint32_t i = 0; i < *length; ++i) {
    auto element = array_element(env, value, i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto element_type = type_of(env, *element);
    if (!element_type) return std::unexpected(std::move(element_type.error()));
    // The lambda gives the three cases one result, so the error check below serves them all. A
    // null element is refused, as its type is not napi_object.
    JsResult<SelectOptionValue> item = [&]() -> JsResult<SelectOptionValue> {
      if (*element_type == napi_string) return option_of_text(env, *element);
      if (*element_type == napi_object) return read_record<SelectOptionValue>(env, *element);
      return fail(napi_generic_failure, fmt::format("selectOption array element must be string or object, got {}",
                                                    type_name(*element_type)));
    }();
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// One string becomes a list of one path and one object a list of one payload. An array becomes one
// or the other, never a mix.
JsResult<InputFiles> read_input_files(napi_env env, napi_value value, std::string_view method) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_string) {
    auto path = read_string(env, value);
    if (!path) return std::unexpected(std::move(path.error()));
    return InputFiles{InputFiles::Paths{{std::move(*path)}}};
  }
  if (*type != napi_object) {
    return fail(napi_generic_failure, fmt::format("{} expects string | string[] | FilePayload | FilePayload[], got {}",
                                                  method, type_name(*type)));
  }
  bool is_array = false;
  if (auto s = napi_is_array(env, value, &is_array); s != napi_ok) return fail(s, "Failed to check for an array");
  if (!is_array) {
    auto payload = read_payload(env, value);
    if (!payload) return std::unexpected(std::move(payload.error()));
    std::vector<kestrune::FilePayload> payloads;
    // Moved in with push_back because a braced initializer list would copy the payload, bytes
    // included.
    payloads.push_back(std::move(*payload));
    return InputFiles{InputFiles::Payloads{std::move(payloads)}};
  }
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  // An empty array has no first element to decide by, so it is settled here as an empty list of
  // paths.
  if (*length == 0) return InputFiles{InputFiles::Paths{}};
  auto first = array_element(env, value, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  auto first_type = type_of(env, *first);
  if (!first_type) return std::unexpected(std::move(first_type.error()));
  // The first element decides for the whole array.
  if (*first_type == napi_string) {
    // Every element goes through the string reader, so an array that starts with a path must hold
    // only strings.
    auto paths = read_list<read_string>(env, value);
    if (!paths) return std::unexpected(std::move(paths.error()));
    return InputFiles{InputFiles::Paths{std::move(*paths)}};
  }
  // Anything but a string in first place leads here, even a number. The error then comes from the
  // payload reader and not from the message above that names the method.
  auto payloads = read_list<read_payload>(env, value);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  return InputFiles{InputFiles::Payloads{std::move(*payloads)}};
}

// The properties are set in the order x, y, width, height, which is also the order JavaScript
// lists them in. If a step fails, the half-filled object is not returned.
JsResult<napi_value> bounding_box_to_js(napi_env env, double x, double y, double width, double height) {
  napi_value object = nullptr;
  if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create napi object");
  for (auto [name, number] : {std::pair{"x", x}, std::pair{"y", y}, std::pair{"width", width},
                              std::pair{"height", height}}) {
    napi_value v = nullptr;
    if (auto s = napi_create_double(env, number, &v); s != napi_ok) return fail(s, "Failed to create napi number value");
    if (auto s = napi_set_named_property(env, object, name, v); s != napi_ok) {
      return fail(s, fmt::format("Failed to set property `{}`", name));
    }
  }
  return object;
}

}  // namespace kestrune::binding
