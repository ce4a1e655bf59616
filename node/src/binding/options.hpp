/*
 * Describes JavaScript option objects as C++ structs that a generic reader can fill. A struct
 * pairs its members with a static fields() tuple, which ties a JavaScript property name to a
 * member pointer and the reader for its type, and with kName, the record's name. A std::optional
 * member can stay absent, while a plain member is required. Reading checks types; the meaning of
 * texts such as buttons and modifiers is judged later, by the to_core converters or the method
 * using the record. A new option therefore needs both a member and a fields() entry, or the reader
 * will not know of it.
 */
#pragma once
// The option records that JavaScript methods take as plain objects, and the readers of
// single optional arguments. Readers set no defaults and interpret no texts: an absent field
// stays absent for the method or converter that uses the record.
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/values.hpp"
#include "values/action_options.hpp"
#include "values/input_files.hpp"

namespace kestrune::http {
// A forward declaration is enough to declare FetchOptions::to_core below; code that defines or
// calls it needs the full type.
struct RequestOptions;
}  // namespace kestrune::http

namespace kestrune::binding {

// A position within other records. Both coordinates are plain doubles, so a position that is given
// needs x and y; leaving one out does not mean 0.
struct Point {
  double x = 0;
  double y = 0;
  static constexpr std::string_view kName = "Point";
  static constexpr auto fields() { return std::tuple{field("x", &Point::x, read_f64), field("y", &Point::y, read_f64)}; }
};

// Matches by shape, not by class: the regular expression /ab+/gi gives source "ab+" and flags
// "gi", and a plain object with the same properties reads the same way.
struct JsRegExpLike {
  std::string source;
  // Optional, so an object with a source alone is accepted. The flags are not checked here.
  std::optional<std::string> flags;
  static constexpr std::string_view kName = "JsRegExpLike";
  static constexpr auto fields() {
    return std::tuple{field("source", &JsRegExpLike::source, read_string),
                      field("flags", &JsRegExpLike::flags, read_string)};
  }
};

// A text, or a pattern read from a RegExp (or any object with `source` and `flags`).
using StringOrRegex = std::variant<std::string, JsRegExpLike>;
// Fails with "Value is none of these types `String`, `JsRegExpLike`, " (InvalidArg).
JsResult<StringOrRegex> read_string_or_regex(napi_env env, napi_value value);

// Every member is optional, so that the launching method can tell "not given" from a given value:
// an absent headless is not the same as false.
struct LaunchOptions {
  std::optional<bool> headless;
  std::optional<std::string> executable_path;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> channel;
  // An unsigned whole number, unlike timeout, which is a double and can carry a fraction.
  std::optional<uint32_t> slow_mo;
  std::optional<double> timeout;
  std::optional<std::string> downloads_path;
  std::optional<std::string> traces_dir;
  static constexpr std::string_view kName = "LaunchOptions";
  // The names on the left are the JavaScript spelling, so `slowMo` fills slow_mo. A name, its
  // member and its reader must be changed together.
  static constexpr auto fields() {
    using R = LaunchOptions;
    return std::tuple{field("headless", &R::headless, read_bool),
                      field("executablePath", &R::executable_path, read_string),
                      field("args", &R::args, read_string_list),
                      field("channel", &R::channel, read_string),
                      field("slowMo", &R::slow_mo, read_u32),
                      field("timeout", &R::timeout, read_f64),
                      field("downloadsPath", &R::downloads_path, read_string),
                      field("tracesDir", &R::traces_dir, read_string)};
  }
};

struct FetchOptions {
  // A list of string lists. The type does not fix the length of the inner lists, so code that
  // takes a name and a value from one has to check it. form and params have the same shape.
  std::optional<std::vector<std::vector<std::string>>> headers;
  // A JSON value can itself be null, so test the optional, not the JSON, to learn whether data was
  // given.
  std::optional<nlohmann::json> data;
  std::optional<std::vector<std::vector<std::string>>> form;
  std::optional<std::vector<std::vector<std::string>>> params;
  std::optional<double> timeout;
  std::optional<bool> fail_on_status_code;
  // Signed, so a negative number can reach the code that uses it.
  std::optional<int32_t> max_redirects;
  // The core request options (defined with the HttpClient class): no method, body or policy.
  http::RequestOptions to_core() const;
  static constexpr std::string_view kName = "FetchOptions";
  static constexpr auto fields() {
    using R = FetchOptions;
    return std::tuple{field("headers", &R::headers, read_string_lists),
                      field("data", &R::data, read_json),
                      field("form", &R::form, read_string_lists),
                      field("params", &R::params, read_string_lists),
                      field("timeout", &R::timeout, read_f64),
                      field("failOnStatusCode", &R::fail_on_status_code, read_bool),
                      field("maxRedirects", &R::max_redirects, read_i32)};
  }
};

// click_count is signed here but unsigned in ClickOptions, so the two records do not accept the
// same range.
struct MouseClickOptions {
  std::optional<std::string> button;
  std::optional<int32_t> click_count;
  std::optional<double> delay;
  static constexpr std::string_view kName = "MouseClickOptions";
  static constexpr auto fields() {
    using R = MouseClickOptions;
    return std::tuple{field("button", &R::button, read_string), field("clickCount", &R::click_count, read_i32),
                      field("delay", &R::delay, read_f64)};
  }
};

// An override left out stays an empty optional, which differs from an empty text: postData "" is
// present and empty.
struct ContinueOptions {
  std::optional<std::string> url;
  std::optional<std::string> method;
  std::optional<std::vector<std::vector<std::string>>> headers;
  std::optional<std::string> post_data;
  static constexpr std::string_view kName = "ContinueOptions";
  static constexpr auto fields() {
    using R = ContinueOptions;
    return std::tuple{field("url", &R::url, read_string), field("method", &R::method, read_string),
                      field("headers", &R::headers, read_string_lists), field("postData", &R::post_data, read_string)};
  }
};

// Modifiers arrive as raw texts. An unknown one passes the reader and fails later in to_core, so
// the error comes from the conversion and not from the reading of the record.
struct HoverOptions {
  std::optional<bool> force;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<bool> no_wait_after;
  std::optional<Point> position;
  std::optional<double> timeout;
  std::optional<bool> trial;
  static constexpr std::string_view kName = "HoverOptions";
  // Also the converter of TapOptions. Fails (GenericFailure) on an unknown modifier.
  static JsResult<std::optional<ActionOptions>> to_core(std::optional<HoverOptions> options);
  static constexpr auto fields() {
    using R = HoverOptions;
    return std::tuple{field("force", &R::force, read_bool),
                      field("modifiers", &R::modifiers, read_string_list),
                      field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("position", &R::position, read_record<Point>),
                      field("timeout", &R::timeout, read_f64),
                      field("trial", &R::trial, read_bool)};
  }
};

// The same fields as HoverOptions, under its own name (and the same converter).
struct TapOptions : HoverOptions {
  // Hides the base's name, while fields() and to_core are inherited. The inherited member pointers
  // belong to HoverOptions and work on a TapOptions too; a field added to HoverOptions appears
  // here as well.
  static constexpr std::string_view kName = "TapOptions";
};

// force and no_wait_after have three states: absent, false and true. Testing the optional alone
// asks whether the option was given, not whether it is true.
struct FillOptions {
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "FillOptions";
  static constexpr auto fields() {
    using R = FillOptions;
    return std::tuple{field("force", &R::force, read_bool), field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("timeout", &R::timeout, read_f64)};
  }
};

// wait_until is kept as the text given; an unknown word is not rejected while reading.
struct GotoOptions {
  std::optional<std::string> wait_until;
  std::optional<double> timeout;
  std::optional<std::string> referer;
  static constexpr std::string_view kName = "GotoOptions";
  static constexpr auto fields() {
    using R = GotoOptions;
    return std::tuple{field("waitUntil", &R::wait_until, read_string), field("timeout", &R::timeout, read_f64),
                      field("referer", &R::referer, read_string)};
  }
};

// The boolean filters have three states: `checked: false` is a given value, while leaving checked
// out gives an empty optional. Collapsing the two would lose what the caller asked.
struct RoleOptions {
  // The name "Save" is held as a string and /save/i as a JsRegExpLike, so users of this member
  // must handle both alternatives.
  std::optional<StringOrRegex> name;
  std::optional<bool> exact;
  std::optional<bool> checked;
  std::optional<bool> disabled;
  std::optional<bool> expanded;
  std::optional<int32_t> level;
  std::optional<bool> pressed;
  std::optional<bool> selected;
  std::optional<bool> include_hidden;
  static constexpr std::string_view kName = "RoleOptions";
  static constexpr auto fields() {
    using R = RoleOptions;
    return std::tuple{field("name", &R::name, read_string_or_regex),
                      field("exact", &R::exact, read_bool),
                      field("checked", &R::checked, read_bool),
                      field("disabled", &R::disabled, read_bool),
                      field("expanded", &R::expanded, read_bool),
                      field("level", &R::level, read_i32),
                      field("pressed", &R::pressed, read_bool),
                      field("selected", &R::selected, read_bool),
                      field("includeHidden", &R::include_hidden, read_bool)};
  }
};

// A record of its own although it has one field, so that an error can name TextOptions.exact.
struct TextOptions {
  std::optional<bool> exact;
  static constexpr std::string_view kName = "TextOptions";
  static constexpr auto fields() { return std::tuple{field("exact", &TextOptions::exact, read_bool)}; }
};

// delay and timeout are doubles and may hold fractions or negative numbers; the code that uses
// them decides what those mean.
struct TypeOptions {
  std::optional<double> delay;
  std::optional<bool> no_wait_after;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "TypeOptions";
  static constexpr auto fields() {
    using R = TypeOptions;
    return std::tuple{field("delay", &R::delay, read_f64), field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("timeout", &R::timeout, read_f64)};
  }
};

// state is an unchecked text at this point, as wait_until is in GotoOptions.
struct WaitOptions {
  std::optional<std::string> state;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "WaitOptions";
  static constexpr auto fields() {
    return std::tuple{field("state", &WaitOptions::state, read_string),
                      field("timeout", &WaitOptions::timeout, read_f64)};
  }
};

// The HoverOptions fields without modifiers. It declares no converter of its own, so the method
// using it reads the members.
struct CheckOptions {
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<Point> position;
  std::optional<double> timeout;
  std::optional<bool> trial;
  static constexpr std::string_view kName = "CheckOptions";
  static constexpr auto fields() {
    using R = CheckOptions;
    return std::tuple{field("force", &R::force, read_bool), field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("position", &R::position, read_record<Point>), field("timeout", &R::timeout, read_f64),
                      field("trial", &R::trial, read_bool)};
  }
};

// The fullest of the pointer action records. button and modifiers stay texts until to_core checks
// them, which is why a misspelt button fails in the conversion while a number given as button
// fails in the reader.
struct ClickOptions {
  std::optional<std::string> button;
  // Unsigned, so code using it need not handle a negative count, but zero is still possible.
  std::optional<uint32_t> click_count;
  std::optional<double> delay;
  std::optional<bool> force;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<bool> no_wait_after;
  std::optional<Point> position;
  std::optional<uint32_t> steps;
  std::optional<double> timeout;
  std::optional<bool> trial;
  static constexpr std::string_view kName = "ClickOptions";
  // Fails (GenericFailure) on an unknown button, then on an unknown modifier.
  static JsResult<std::optional<ClickActionOptions>> to_core(std::optional<ClickOptions> options);
  static constexpr auto fields() {
    using R = ClickOptions;
    return std::tuple{field("button", &R::button, read_string),
                      field("clickCount", &R::click_count, read_u32),
                      field("delay", &R::delay, read_f64),
                      field("force", &R::force, read_bool),
                      field("modifiers", &R::modifiers, read_string_list),
                      field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("position", &R::position, read_record<Point>),
                      field("steps", &R::steps, read_u32),
                      field("timeout", &R::timeout, read_f64),
                      field("trial", &R::trial, read_bool)};
  }
};

// Has the same three fields as TypeOptions but is a separate type, so errors carry the right
// record name and either can change alone.
struct PressOptions {
  std::optional<double> delay;
  std::optional<bool> no_wait_after;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "PressOptions";
  static constexpr auto fields() {
    using R = PressOptions;
    return std::tuple{field("delay", &R::delay, read_f64), field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("timeout", &R::timeout, read_f64)};
  }
};

struct RouteOptions {
  // A double, although it is a count: a fraction, NaN or infinity fits the type, so convert it
  // with care before using it as an integer.
  std::optional<double> times;
  static constexpr std::string_view kName = "RouteOptions";
  static constexpr auto fields() { return std::tuple{field("times", &RouteOptions::times, read_f64)}; }
};

// Like ClickOptions but without click_count, so a clickCount property in the object has no field
// to fill.
struct DblClickOptions {
  std::optional<std::string> button;
  std::optional<double> delay;
  std::optional<bool> force;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<bool> no_wait_after;
  std::optional<Point> position;
  std::optional<uint32_t> steps;
  std::optional<double> timeout;
  std::optional<bool> trial;
  static constexpr std::string_view kName = "DblClickOptions";
  // Gives its own core type, DblClickActionOptions, so the result cannot be mistaken for that of
  // ClickOptions::to_core.
  static JsResult<std::optional<DblClickActionOptions>> to_core(std::optional<DblClickOptions> options);
  static constexpr auto fields() {
    using R = DblClickOptions;
    return std::tuple{field("button", &R::button, read_string),
                      field("delay", &R::delay, read_f64),
                      field("force", &R::force, read_bool),
                      field("modifiers", &R::modifiers, read_string_list),
                      field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("position", &R::position, read_record<Point>),
                      field("steps", &R::steps, read_u32),
                      field("timeout", &R::timeout, read_f64),
                      field("trial", &R::trial, read_bool)};
  }
};

// Has the same shape as TimeoutOptions and DispatchEventOptions; the separate kName lets an error
// end in " on EvaluateOptions.timeout".
struct EvaluateOptions {
  std::optional<double> timeout;
  static constexpr std::string_view kName = "EvaluateOptions";
  static constexpr auto fields() { return std::tuple{field("timeout", &EvaluateOptions::timeout, read_f64)}; }
};

// The options of a read that takes nothing but its time-out.
struct TimeoutOptions {
  // An empty optional means no time-out was given, which is not the same as a time-out of 0.
  std::optional<double> timeout;
  static constexpr std::string_view kName = "TimeoutOptions";
  static constexpr auto fields() { return std::tuple{field("timeout", &TimeoutOptions::timeout, read_f64)}; }
};

// The two positions are independent: with sourcePosition alone, target_position stays empty. A
// position that is given must be a complete Point.
struct DragAndDropOptions {
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<Point> source_position;
  std::optional<Point> target_position;
  std::optional<uint32_t> steps;
  std::optional<bool> strict;
  std::optional<double> timeout;
  std::optional<bool> trial;
  static constexpr std::string_view kName = "DragAndDropOptions";
  static constexpr auto fields() {
    using R = DragAndDropOptions;
    return std::tuple{field("force", &R::force, read_bool),
                      field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("sourcePosition", &R::source_position, read_record<Point>),
                      field("targetPosition", &R::target_position, read_record<Point>),
                      field("steps", &R::steps, read_u32),
                      field("strict", &R::strict, read_bool),
                      field("timeout", &R::timeout, read_f64),
                      field("trial", &R::trial, read_bool)};
  }
};

// Holds how to act, not what to select; there is no field here for the options to pick.
struct SelectOptionOptions {
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "SelectOptionOptions";
  static constexpr auto fields() {
    using R = SelectOptionOptions;
    return std::tuple{field("force", &R::force, read_bool), field("noWaitAfter", &R::no_wait_after, read_bool),
                      field("timeout", &R::timeout, read_f64)};
  }
};

struct DispatchEventOptions {
  std::optional<double> timeout;
  static constexpr std::string_view kName = "DispatchEventOptions";
  static constexpr auto fields() { return std::tuple{field("timeout", &DispatchEventOptions::timeout, read_f64)}; }
};

// Carries no files: they are described by other types, such as FilePayload below.
struct SetInputFilesOptions {
  std::optional<bool> no_wait_after;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "SetInputFilesOptions";
  static constexpr auto fields() {
    using R = SetInputFilesOptions;
    return std::tuple{field("noWaitAfter", &R::no_wait_after, read_bool), field("timeout", &R::timeout, read_f64)};
  }
};

// depth is signed, so a negative number passes the reader, and track is kept as unchecked text.
struct SnapshotForAiOptions {
  std::optional<int32_t> depth;
  std::optional<std::string> track;
  static constexpr std::string_view kName = "SnapshotForAiOptions";
  static constexpr auto fields() {
    using R = SnapshotForAiOptions;
    return std::tuple{field("depth", &R::depth, read_i32), field("track", &R::track, read_string)};
  }
};

// Each side is optional by itself and may be text or a number. The reader keeps which of the two
// it was and does not parse the text, so that is left to the code using the margins.
struct PdfMarginOptions {
  std::optional<StringOrNumber> top;
  std::optional<StringOrNumber> right;
  std::optional<StringOrNumber> bottom;
  std::optional<StringOrNumber> left;
  static constexpr std::string_view kName = "PdfMarginOptions";
  static constexpr auto fields() {
    using R = PdfMarginOptions;
    return std::tuple{field("top", &R::top, read_string_or_number), field("right", &R::right, read_string_or_number),
                      field("bottom", &R::bottom, read_string_or_number),
                      field("left", &R::left, read_string_or_number)};
  }
};

// A locator given by reference: any object with a string `selector` (a Locator instance
// qualifies through its getter).
struct LocatorRef {
  // Required, unlike the members of most records here: `has: {}` in FilterOptions is an error,
  // while leaving out `has` is not.
  std::string selector;
  static constexpr std::string_view kName = "LocatorRef";
  static constexpr auto fields() { return std::tuple{field("selector", &LocatorRef::selector, read_string)}; }
};

// Comes after LocatorRef because an optional member needs the complete type.
struct FilterOptions {
  std::optional<std::string> has_text;
  std::optional<std::string> has_not_text;
  // Holds the other locator's selector text and no reference to the JavaScript object, so the
  // record can outlive that object.
  std::optional<LocatorRef> has;
  std::optional<LocatorRef> has_not;
  std::optional<bool> visible;
  static constexpr std::string_view kName = "FilterOptions";
  static constexpr auto fields() {
    using R = FilterOptions;
    return std::tuple{field("hasText", &R::has_text, read_string), field("hasNotText", &R::has_not_text, read_string),
                      field("has", &R::has, read_record<LocatorRef>),
                      field("hasNot", &R::has_not, read_record<LocatorRef>),
                      field("visible", &R::visible, read_bool)};
  }
};

// A file given in memory: all three fields required.
struct FilePayload {
  std::string name;
  std::string mime_type;
  // Refers to a JavaScript Buffer instead of holding its bytes, which ties the record to the
  // JavaScript thread until to_core has copied them.
  BufferRef buffer;
  static constexpr std::string_view kName = "FilePayload";
  static constexpr auto fields() {
    return std::tuple{field("name", &FilePayload::name, read_string),
                      field("mimeType", &FilePayload::mime_type, read_string),
                      field("buffer", &FilePayload::buffer, read_buffer)};
  }
  // The core payload: texts moved, bytes copied, the Buffer reference released. On the
  // JavaScript thread.
  kestrune::FilePayload to_core() &&;
};

// Milliseconds as whole milliseconds: the fraction cut, negative and NaN give 0, values
// beyond the largest unsigned 64-bit number (infinity included) saturate.
uint64_t whole_millis(double ms);

// The selectors of the `mask` entries of a screenshot options object; nothing when absent.
// The caller adds " on ScreenshotOptions.mask" to an error.
JsResult<std::optional<std::vector<std::string>>> read_screenshot_mask(napi_env env, napi_value options);

// The readers from here on return an optional inside a result. Test the result first: an argument
// of the wrong type is an error, an absent one is a success with an empty optional.
JsResult<std::optional<FilterOptions>> read_optional_filter_options(napi_env env, napi_value value);

JsResult<std::optional<std::string>> read_optional_string(napi_env env, napi_value value);
// Takes a number as a double. The integer readers below are for arguments that the method uses as
// whole numbers, signed or unsigned.
JsResult<std::optional<double>> read_optional_f64(napi_env env, napi_value value);
JsResult<std::optional<int32_t>> read_optional_i32(napi_env env, napi_value value);
JsResult<std::optional<uint32_t>> read_optional_u32(napi_env env, napi_value value);
JsResult<std::optional<nlohmann::json>> read_optional_json(napi_env env, napi_value value);

}  // namespace kestrune::binding
