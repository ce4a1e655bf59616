/*
 * Turns JavaScript call arguments into the selector strings and core option structs that locators
 * are built from. The getBy readers take the text, role or id from argument 0 and, except for the
 * test id, an options record from argument 1, convert them with the to_core functions and hand the
 * result to a selector builder. A failed read returns its error at once, so no selector is built
 * from half-read arguments. The remaining readers accept a selector or a Locator where a method
 * takes another locator as its argument.
 */
#include "locator_builders.hpp"

namespace kestrune::binding {

TextMatcher to_core_text(StringOrRegex text) {
  // `text` is this function's own copy, so both branches may move their strings out of it.
  if (auto* plain = std::get_if<std::string>(&text)) return TextMatcher::text(std::move(*plain));
  auto& pattern = std::get<JsRegExpLike>(text);
  // A pattern without flags gets an empty flags string, the same as a regex written with none.
  return TextMatcher::regex(std::move(pattern.source), pattern.flags.value_or(""));
}

kestrune::RoleOptions to_core_role(std::optional<RoleOptions> options) {
  kestrune::RoleOptions out;
  if (!options) return out;
  if (options->name) out.name = to_core_text(std::move(*options->name));
  // An unset `exact` becomes false here, while the fields below are copied exactly as they were
  // read.
  out.exact = options->exact.value_or(false);
  out.checked = options->checked;
  out.disabled = options->disabled;
  out.expanded = options->expanded;
  out.level = options->level;
  out.pressed = options->pressed;
  out.selected = options->selected;
  out.include_hidden = options->include_hidden;
  return out;
}

kestrune::FilterOptions to_core_filter(FilterOptions options, bool apply_visible) {
  kestrune::FilterOptions out;
  out.has_text = std::move(options.has_text);
  out.has_not_text = std::move(options.has_not_text);
  // Only the inner locator's selector text crosses over; nothing else of the `has` record is used.
  if (options.has) out.has = FilterInner(std::move(options.has->selector));
  if (options.has_not) out.has_not = FilterInner(std::move(options.has_not->selector));
  // Without `apply_visible` the caller's `visible` is dropped without an error and the core
  // default stays.
  if (apply_visible) out.visible = options.visible;
  return out;
}

JsResult<std::string> read_selector_or_locator_ref(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (type && *type == napi_string) return read_string(env, value);
  // An object whose record cannot be read falls through, so its own error is replaced by the
  // common message below.
  if (type && *type == napi_object) {
    if (auto ref = read_record<LocatorRef>(env, value)) return std::move(ref->selector);
  }
  return fail(napi_invalid_arg, "Value is none of these types `String`, `LocatorRef`, ");
}

JsResult<std::shared_ptr<Locator>> locator_from_js(napi_env env, napi_value value) {
  // The class is checked before unwrapping, so an object of another class is never unwrapped as a
  // Locator. Both failures give the same message.
  if (!is_instance<Locator>(env, value)) return fail(napi_invalid_arg, "Failed to recover `Locator` type from napi value");
  auto locator = unwrap_this<Locator>(env, value);
  if (!locator) return fail(napi_invalid_arg, "Failed to recover `Locator` type from napi value");
  return std::move(*locator);
}

namespace {

// The text argument and `exact` of the TextOptions in the second slot.
JsResult<std::pair<TextMatcher, bool>> read_text_and_exact(const Call& call) {
  auto text = read_string_or_regex(call.env, call.arg(0));
  if (!text) return std::unexpected(std::move(text.error()));
  auto options = read_optional_record<TextOptions>(call.env, call.arg(1));
  if (!options) return std::unexpected(std::move(options.error()));
  // Tests the record before its field: no options and an unset `exact` both give false, and only
  // `exact: true` gives true.
  bool exact = *options && (*options)->exact.value_or(false);
  return std::pair{to_core_text(std::move(*text)), exact};
}

}  // namespace

JsResult<std::string> read_role_part(const Call& call) {
  auto role = read_string(call.env, call.arg(0));
  if (!role) return std::unexpected(std::move(role.error()));
  auto options = read_optional_record<RoleOptions>(call.env, call.arg(1));
  if (!options) return std::unexpected(std::move(options.error()));
  return build_role_selector(*role, to_core_role(std::move(*options)));
}

JsResult<std::string> read_text_part(const Call& call, std::string_view engine) {
  auto read = read_text_and_exact(call);
  if (!read) return std::unexpected(std::move(read.error()));
  return build_text_selector(engine, read->first, read->second);
}

JsResult<std::string> read_attr_part(const Call& call, std::string_view attribute) {
  auto read = read_text_and_exact(call);
  if (!read) return std::unexpected(std::move(read.error()));
  return build_attr_selector(attribute, read->first, read->second);
}

JsResult<std::string> read_test_id_part(const Call& call) {
  auto id = read_string_or_regex(call.env, call.arg(0));
  if (!id) return std::unexpected(std::move(id.error()));
  return build_test_id_selector(to_core_text(std::move(*id)));
}

}  // namespace kestrune::binding
