// read(kind, value, extra): runs one reader or converter on a value and returns what it
// read as JSON text (or throws the reader's error), for the reader tables of the tests.
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"

namespace kestrune::testing {
namespace {

using namespace binding;
using nlohmann::json;

// Holds for a type whose static fields() can be called without arguments. Constraining the generic
// to_json on this keeps it from competing for the plain values, containers and core structs, which
// have overloads of their own.
template <class T>
concept Record = requires { T::fields(); };

// Pass strings as std::string: a bare const char* converts to bool more readily than to a class
// type, so it would pick this overload and come out as true.
json to_json(bool v) { return v; }
// JSON has no non-finite numbers and nlohmann dumps them as null, which would look like an absent
// optional. Naming them as text keeps the cases apart: minus infinity becomes "-Infinity", an
// unset value stays null.
json to_json(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}
json to_json(int32_t v) { return v; }
json to_json(uint32_t v) { return v; }
// Unsigned 64-bit numbers as text: JSON.parse would round the large ones.
json to_json(uint64_t v) { return std::to_string(v); }
json to_json(const std::string& v) { return v; }
// Types without an overload here that nlohmann converts implicitly, such as a std::map with string
// keys, end up here as well.
json to_json(const json& v) { return v; }
// The coordinates go straight to nlohmann, not through to_json(double), so a NaN here would dump
// as null.
json to_json(const kestrune::Point& p) { return json{{"x", p.x}, {"y", p.y}}; }
json to_json(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
  }
  // Reached only by a value outside the three enumerators.
  return nullptr;
}
json to_json(Modifier m) { return std::string(m.name()); }
// Declared ahead of the container templates because those look up to_json where they are defined,
// and argument-dependent lookup does not search this unnamed namespace for types from elsewhere. A
// new type that can sit inside an optional, vector or variant needs its declaration up here too.
json to_json(const ActionOptions& o);
json to_json(const ClickActionOptions& o);
json to_json(const DblClickActionOptions& o);
json to_json(const kestrune::FilePayload& p);
template <Record R>
json to_json(const R& r);
template <class T>
json to_json(const std::optional<T>& v);
template <class T>
json to_json(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector dump as [] and not as null.
  json out = json::array();
  for (const auto& x : v) out.push_back(to_json(x));
  return out;
}
template <class... T>
json to_json(const std::variant<T...>& v) {
  // Writes the held alternative without a tag, so only the JSON type tells which one it was: the
  // string "5" dumps in quotes, the double 5 as 5.0.
  return std::visit([](const auto& x) { return to_json(x); }, v);
}
template <class T>
json to_json(const std::optional<T>& v) {
  return v ? to_json(*v) : json(nullptr);
}
template <Record R>
json to_json(const R& r) {
  // fields() yields a tuple of descriptors, each with a name and a pointer to member. The fold
  // writes one key per descriptor, recursing through to_json, so unset optional fields still
  // appear, as null, and a record without fields gives {}.
  json out = json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = to_json(r.*(f.member))), ...); }, R::fields());
  return out;
}

// The core option structs are spelled out by hand, so a field added to one of them stays out of
// the tests' sight until it is listed here.
json to_json(const ActionOptions& o) {
  return json{{"position", to_json(o.position)}, {"timeout", to_json(o.timeout)}, {"modifiers", to_json(o.modifiers)},
              {"force", to_json(o.force)},       {"noWaitAfter", to_json(o.no_wait_after)},
              {"trial", to_json(o.trial)}};
}
json to_json(const ClickActionOptions& o) {
  return json{{"delay", to_json(o.delay)},         {"position", to_json(o.position)},
              {"timeout", to_json(o.timeout)},     {"modifiers", to_json(o.modifiers)},
              {"clickCount", to_json(o.click_count)}, {"steps", to_json(o.steps)},
              {"force", to_json(o.force)},         {"noWaitAfter", to_json(o.no_wait_after)},
              {"trial", to_json(o.trial)},         {"button", to_json(o.button)}};
}
// Same keys as the click form except clickCount.
json to_json(const DblClickActionOptions& o) {
  return json{{"delay", to_json(o.delay)},     {"position", to_json(o.position)}, {"timeout", to_json(o.timeout)},
              {"modifiers", to_json(o.modifiers)}, {"steps", to_json(o.steps)},  {"force", to_json(o.force)},
              {"noWaitAfter", to_json(o.no_wait_after)}, {"trial", to_json(o.trial)}, {"button", to_json(o.button)}};
}
json to_json(const kestrune::FilePayload& p) {
  return json{{"name", p.name}, {"mimeType", p.mime_type}, {"buffer", p.buffer}};
}
// The single key tells the two forms apart, for example {"paths": [...]}. Anything that is not
// Paths must hold Payloads, or std::get throws.
json to_json(const InputFiles& files) {
  if (auto* p = std::get_if<InputFiles::Paths>(&files.value)) return json{{"paths", p->paths}};
  return json{{"payloads", to_json(std::get<InputFiles::Payloads>(files.value).payloads)}};
}
// As a non-template, this wins over the variant overload and can name the form of the argument. A
// function has no JSON form, so only its presence is reported.
json to_json(const UrlMatcherArg& m) {
  if (auto* g = std::get_if<std::string>(&m)) return json{{"glob", *g}};
  if (auto* r = std::get_if<JsRegExpLike>(&m)) return json{{"regex", to_json(*r)}};
  return json{{"function", true}};
}
json to_json(const InitScriptArg& s) {
  // Indexed by the numeric value of the kind, so the names must keep the enumerators' order and
  // cover each of them; value 2 gives {"content": text}.
  static const char* kinds[] = {"function", "script", "content", "path"};
  return json{{kinds[static_cast<int>(s.kind)], s.text}};
}
json to_json(const PageFunction& f) { return json{{"text", f.text}, {"isFunction", f.is_function}}; }

using Reader = std::function<JsResult<json>(napi_env, napi_value, napi_value)>;

// Adapts a reader of one value to the table's signature, ignoring the extra argument. F is
// deduced, so the name passed in must not be overloaded; the result type then selects the to_json
// overload at compile time.
template <class F>
Reader plain(F read) {
  return [read](napi_env env, napi_value v, napi_value) -> JsResult<json> {
    auto r = read(env, v);
    if (!r) return std::unexpected(std::move(r.error()));
    return to_json(*r);
  };
}

template <class R>
Reader options() {
  return plain(read_optional_record<R>);
}

// Runs two stages, the record reader and then the conversion to core options, and the first
// failure ends it. An absent record is still handed to convert as an empty optional, so the
// defaults the core form gets can be tested too.
template <class R, class Converted>
Reader converted(JsResult<std::optional<Converted>> (*convert)(std::optional<R>)) {
  return [convert](napi_env env, napi_value v, napi_value) -> JsResult<json> {
    auto r = read_optional_record<R>(env, v);
    if (!r) return std::unexpected(std::move(r.error()));
    auto c = convert(std::move(*r));
    if (!c) return std::unexpected(std::move(c.error()));
    return to_json(*c);
  };
}

// Built once, on the first call, and shared afterwards; the entries keep function pointers but no
// napi handles, so none is tied to one environment. Some records are qualified with binding::
// because the using-directive makes a bare name ambiguous when kestrune declares a different type
// under it.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"bool", plain(read_bool)},
      {"f64", plain(read_f64)},
      {"i32", plain(read_i32)},
      {"u32", plain(read_u32)},
      {"string", plain(read_string)},
      {"stringList", plain(read_string_list)},
      {"json", plain(read_json)},
      {"stringOrNumber", plain(read_string_or_number)},
      {"optionalString", plain(read_optional_string)},
      {"optionalF64", plain(read_optional_f64)},
      {"optionalI32", plain(read_optional_i32)},
      {"optionalU32", plain(read_optional_u32)},
      {"optionalJson", plain(read_optional_json)},
      {"stringOrRegex", plain(read_string_or_regex)},
      {"urlMatcher", plain(read_url_matcher)},
      {"initScript", plain(read_init_script)},
      {"pageFunction", plain(read_page_function)},
      {"selectOptions", plain(read_select_option_values)},
      {"screenshotMask", plain(read_screenshot_mask)},
      {"filterOptions", plain(read_optional_filter_options)},
      {"Point", plain(read_record<binding::Point>)},
      {"JsRegExpLike", plain(read_record<JsRegExpLike>)},
      {"LaunchOptions", options<LaunchOptions>()},
      {"FetchOptions", options<FetchOptions>()},
      {"MouseClickOptions", options<MouseClickOptions>()},
      {"ContinueOptions", options<ContinueOptions>()},
      {"TapOptions", options<TapOptions>()},
      {"FillOptions", options<binding::FillOptions>()},
      {"GotoOptions", options<GotoOptions>()},
      {"RoleOptions", options<RoleOptions>()},
      {"TextOptions", options<TextOptions>()},
      {"TypeOptions", options<binding::TypeOptions>()},
      {"WaitOptions", options<WaitOptions>()},
      {"CheckOptions", options<binding::CheckOptions>()},
      {"ClickOptions", options<ClickOptions>()},
      {"HoverOptions", options<HoverOptions>()},
      {"PressOptions", options<binding::PressOptions>()},
      {"RouteOptions", options<RouteOptions>()},
      {"DblClickOptions", options<DblClickOptions>()},
      {"EvaluateOptions", options<EvaluateOptions>()},
      {"DragAndDropOptions", options<binding::DragAndDropOptions>()},
      {"SelectOptionOptions", options<binding::SelectOptionOptions>()},
      {"DispatchEventOptions", options<binding::DispatchEventOptions>()},
      {"SetInputFilesOptions", options<binding::SetInputFilesOptions>()},
      {"SnapshotForAiOptions", options<SnapshotForAiOptions>()},
      {"PdfMarginOptions", options<PdfMarginOptions>()},
      {"hoverToCore", converted<HoverOptions, ActionOptions>(HoverOptions::to_core)},
      {"tapToCore",
       [](napi_env env, napi_value v, napi_value) -> JsResult<json> {
         auto r = read_optional_record<TapOptions>(env, v);
         if (!r) return std::unexpected(std::move(r.error()));
         // Tap options go through the hover conversion, so they are first turned into
         // HoverOptions; that extra step is why converted() does not fit. An absent record stays
         // absent.
         auto c = HoverOptions::to_core(r->has_value() ? std::optional<HoverOptions>(**r) : std::nullopt);
         if (!c) return std::unexpected(std::move(c.error()));
         return to_json(*c);
       }},
      {"clickToCore", converted<ClickOptions, ClickActionOptions>(ClickOptions::to_core)},
      {"dblClickToCore", converted<DblClickOptions, DblClickActionOptions>(DblClickOptions::to_core)},
      // The core matcher of a URL-matcher argument (a function stands for a predicate that
      // takes every URL) and, for each URL of `extra`, whether it matches.
      {"coreUrlMatcher",
       [](napi_env env, napi_value v, napi_value extra) -> JsResult<json> {
         auto arg = read_url_matcher(env, v);
         if (!arg) return std::unexpected(std::move(arg.error()));
         // Here extra is a list of URLs, read before the matcher is built, so an unreadable list
         // is reported ahead of a bad pattern.
         auto urls = read_string_list(env, extra);
         if (!urls) return std::unexpected(std::move(urls.error()));
         UrlMatcherTaskArg task;
         if (auto* glob = std::get_if<std::string>(&*arg)) task = std::move(*glob);
         else if (auto* pattern = std::get_if<JsRegExpLike>(&*arg)) task = std::move(*pattern);
         else task = UrlMatcher::Predicate{std::make_shared<const UrlPredicateFn>([](std::string_view) { return true; })};
         auto matcher = to_core_url_matcher(std::move(task));
         if (!matcher) return std::unexpected(js_error_from_core(matcher.error()));
         // Results follow the order of the URLs: entry 0 answers the first one, and an empty list
         // gives [].
         json matches = json::array();
         for (const auto& url : *urls) matches.push_back(matcher->matches(url));
         return json{{"description", matcher->description()}, {"matches", matches}};
       }},
      {"inputFiles",
       [](napi_env env, napi_value v, napi_value extra) -> JsResult<json> {
         // Here extra is a string, the method name that read_input_files takes along with the
         // value.
         auto method = read_string(env, extra);
         if (!method) return std::unexpected(std::move(method.error()));
         auto files = read_input_files(env, v, *method);
         if (!files) return std::unexpected(std::move(files.error()));
         return to_json(*files);
       }},
  };
  return table;
}

napi_value read(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 3, [](Call& call) -> JsResult<napi_value> {
    auto kind = read_string(call.env, call.arg(0));
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Both calls to readers() return the same static map, which is what makes comparing find()
    // with end() valid.
    auto it = readers().find(*kind);
    if (it == readers().end()) return fail(napi_invalid_arg, "no reader " + *kind);
    auto value = it->second(call.env, call.arg(1), call.arg(2));
    if (!value) return std::unexpected(std::move(value.error()));
    // The result is JSON text even for strings: reading abc returns "abc" with its quotes, so the
    // caller has to parse it.
    return js_string(call.env, value->dump());
  });
}

// The name also stands in kExportOrder in entry.cpp; change both together.
const FunctionDeclaration read_declaration("read", read, "read");

}  // namespace
}  // namespace kestrune::testing
