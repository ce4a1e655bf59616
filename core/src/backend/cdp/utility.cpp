/*
 * Builds the command that runs a caller's expression in the page through kUtilityWrapper, and
 * turns the browser's reply back into a value or a handle. utility_command serializes the
 * arguments and picks the CDP method; utility_evaluate_params writes straight to text what
 * utility_command gives a call with neither context nor handles, so the two must change together.
 * cdp_utility_call_result reads the reply to either form, and its `ret_val` has to be the one the
 * call was sent with, since it decides how the reply is read.
 */
#include "backend/cdp/utility.hpp"

#include <fmt/format.h>

#include "backend/cdp/reply.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {

namespace {

// Keeps the unset flag apart from false: it reaches the page as JSON null. is_fn_text must spell
// the same three cases for the inline form.
nlohmann::json is_fn_value(std::optional<bool> is_fn) {
  if (!is_fn) return nullptr;
  return *is_fn;
}

std::string_view is_fn_text(std::optional<bool> is_fn) {
  if (!is_fn) return "null";
  return *is_fn ? "true" : "false";
}

// The wrapper applied to the call's five values, as one expression.
std::string utility_expression(const UtilityCall& call, std::string_view serialized_args) {
  // Quoting makes the caller's expression a string argument instead of code spliced into the call:
  // with no flag, a wanted value and no arguments, `1+1` gives `(wrapper)(null,true,"1+1",0,...)`.
  return fmt::format("({})({},{},{},{},{})", kUtilityWrapper, is_fn_text(call.is_fn), call.ret_val ? "true" : "false",
                     json::quote(call.expression), call.args.size(), json::quote(serialized_args));
}

}  // namespace

Result<CdpCommand> utility_command(const UtilityCall& call, std::optional<std::int64_t> context_id) {
  std::string serialized_args;
  SerializedValue::serialize_list(call.args, serialized_args);
  const std::uint64_t count = call.args.size();

  // Checked before anything is built, because the code below dereferences
  // get_if<UtilityHandle::Cdp>() without testing it.
  for (const auto& handle : call.handles) {
    if (!handle.get_if<UtilityHandle::Cdp>()) {
      return std::unexpected(CoreError::invalid_argument(
          "handles", "call_utility_evaluate: non-CDP handle in arg.handles on CDP backend"));
    }
  }

  CdpCommand command;
  if (context_id || !call.handles.empty()) {
    auto arguments = nlohmann::json::array();
    arguments.push_back({{"value", is_fn_value(call.is_fn)}});
    arguments.push_back({{"value", call.ret_val}});
    arguments.push_back({{"value", call.expression}});
    arguments.push_back({{"value", count}});
    arguments.push_back({{"value", serialized_args}});
    // Handles follow the five values, so the wrapper's rest parameter collects them in the
    // caller's order.
    for (const auto& handle : call.handles) {
      arguments.push_back({{"objectId", handle.get_if<UtilityHandle::Cdp>()->object_id}});
    }
    command.method = "Runtime.callFunctionOn";
    command.params = {{"functionDeclaration", kUtilityWrapper},
                      {"arguments", std::move(arguments)},
                      {"returnByValue", call.ret_val},
                      {"awaitPromise", true}};
    if (context_id) {
      command.params["executionContextId"] = *context_id;
    } else {
      // Without a context this branch is entered only when there are handles, so front() exists.
      // Runtime.callFunctionOn needs a context or an object to know where to run.
      command.params["objectId"] = call.handles.front().get_if<UtilityHandle::Cdp>()->object_id;
    }
    return command;
  }
  command.method = "Runtime.evaluate";
  command.params = {{"expression", utility_expression(call, serialized_args)},
                    {"returnByValue", call.ret_val},
                    {"awaitPromise", true}};
  return command;
}

std::string utility_evaluate_params(const UtilityCall& call) {
  // The expression utility_expression makes, escaped into the command's text
  // piece by piece: escaping whole code points, the pieces' escapes joined
  // are the whole's. The wrapper's piece is escaped once for all.
  static const std::string head = [] {
    // The keys stand in alphabetical order, the order in which nlohmann's default object type
    // writes the command built by utility_command.
    std::string out = "{\"awaitPromise\":true,\"expression\":";
    json::append_quoted(out, fmt::format("({})(", kUtilityWrapper));
    out.pop_back();  // the string goes on
    return out;
  }();
  // A JavaScript string literal of `text` (a JSON text), escaped once more.
  auto append_literal = [](std::string& out, std::string_view text) {
    // Two layers of quoting: the first makes the JavaScript literal, the second escapes it for the
    // JSON string already open in `out`. For the text a"b the literal is "a\"b", and what is
    // appended is \"a\\\"b\". The outer quotes of the second layer are cut off, since they would
    // end the surrounding string early.
    const std::string literal = json::quote(text);
    const std::size_t at = out.size();
    json::append_quoted(out, literal);
    out.erase(at, 1);
    out.pop_back();
  };
  std::string serialized_args;
  SerializedValue::serialize_list(call.args, serialized_args);
  std::string out;
  // Only an estimate that saves reallocations; escapes can make the text longer, and the string
  // then grows as usual.
  out.reserve(head.size() + call.expression.size() + serialized_args.size() + 96);
  out += head;
  out += is_fn_text(call.is_fn);
  out += call.ret_val ? ",true," : ",false,";
  append_literal(out, call.expression);
  out += ',';
  out += std::to_string(call.args.size());
  out += ',';
  append_literal(out, serialized_args);
  out += call.ret_val ? ")\",\"returnByValue\":true}" : ")\",\"returnByValue\":false}";
  return out;
}

Result<UtilityResult> cdp_utility_call_result(const nlohmann::json& result, bool ret_val) {
  // An exception thrown in the page comes back as a successful command, so it is looked for before
  // the result is read.
  if (auto thrown = reply_exception(result)) return std::unexpected(CoreError::backend(std::move(*thrown)));
  const auto* remote = json::find(result, "result");
  if (!remote) {
    return std::unexpected(CoreError::protocol("Runtime.callFunctionOn", "call_utility_evaluate: no result"));
  }

  if (ret_val) {
    const auto& v = json::member(*remote, "value");
    if (v.is_null()) return UtilityResult::Value{SerializedValue::Special{SpecialValue::Undefined}};
    nlohmann::json parsed_text;
    const nlohmann::json* serialized = &v;
    // A string holds the serialized reply as JSON text and is parsed under its own depth limit;
    // anything else is taken as JSON already. `parsed_text` is declared outside this block because
    // `serialized` still points at it afterwards.
    if (v.is_string()) {
      auto parsed = json::parse(v.get_ref<const std::string&>(), {.max_depth = kSerializedJsonDepth});
      if (!parsed && json::is_too_deep(parsed.error())) return std::unexpected(CoreError::backend(json::too_deep_text()));
      if (!parsed) return std::unexpected(utility_parse_inner_error(parsed.error()));
      parsed_text = std::move(*parsed);
      serialized = &parsed_text;
    }
    auto value = SerializedValue::from_json_value(*serialized);
    if (!value) return std::unexpected(utility_parse_result_error(value.error()));
    return UtilityResult::Value{std::move(*value)};
  }

  // The id goes first: a page object is answered as a handle even if a value came with it. The
  // subtype "node" marks handles that can serve as elements.
  if (auto id = json::as_str(json::member(*remote, "objectId"))) {
    const bool is_node = json::as_str(json::member(*remote, "subtype")) == std::optional<std::string_view>("node");
    return UtilityResult::Handle{RemoteHandle::Cdp{std::string(*id)}, is_node};
  }
  if (const auto& v = json::member(*remote, "value"); !v.is_null()) {
    std::int32_t counter = 0;
    auto value = SerializedValue::from_plain_json(v, counter);
    if (!value) return std::unexpected(CoreError::from_json(value.error()));
    return UtilityResult::Value{std::move(*value)};
  }
  // Neither an id nor a non-null value is left here, so the type decides: "undefined" gives
  // Undefined, while a JavaScript null, whose type is "object", gives Null.
  const bool undefined = json::as_str(json::member(*remote, "type")) == std::optional<std::string_view>("undefined");
  return UtilityResult::Value{SerializedValue::Special{undefined ? SpecialValue::Undefined : SpecialValue::Null}};
}

}  // namespace kestrune
