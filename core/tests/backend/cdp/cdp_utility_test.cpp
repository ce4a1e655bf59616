/*
 * Covers both halves of a utility call without a browser. The first half turns a UtilityCall and
 * an optional context id into a CDP command, choosing between callFunctionOn and evaluate. The
 * second turns the JSON reply into a value, a handle or an error. The flag for returning a value
 * matters in both: it sets returnByValue in the command and decides how the reply is read, so the
 * two have to agree.
 */
#include "backend/cdp/utility.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace {

using kestrune::CoreError;
using kestrune::RemoteHandle;
using kestrune::SerializedValue;
using kestrune::SpecialValue;
using kestrune::UtilityCall;
using kestrune::UtilityHandle;
using kestrune::UtilityResult;
using nlohmann::json;

// The parameter order is fixed here because the commands pass their arguments by position.
TEST(CdpUtility, WrapperText) {
  // One line that hands everything to the engine, which reads and writes with
  // its own built-ins rather than the page's.
  const auto w = kestrune::kUtilityWrapper;
  EXPECT_TRUE(w.starts_with("function(isFn, retVal, expr, count, serializedArgs, ...handles) {"));
  EXPECT_NE(w.find("window.__zq.utilityCall(isFn, retVal, expr, count, serializedArgs, handles)"),
            std::string_view::npos);
  EXPECT_EQ(w.find("JSON."), std::string_view::npos);
  EXPECT_EQ(w.find('\n'), std::string_view::npos);
}

TEST(CdpUtility, CommandChoice) {
  const std::vector<SerializedValue> args{SerializedValue::Number{1.0}, SerializedValue::Str{"a\"b"}};
  const std::vector<UtilityHandle> handles{UtilityHandle::Cdp{"h1"}, UtilityHandle::Cdp{"h2"}};
  // The five leading arguments in wrapper order: is a function, return a value, expression,
  // argument count, and the arguments as one JSON string. That string is encoded twice, hence the
  // doubled escapes.
  const json five = json::parse(R"([{"value":true},{"value":false},{"value":"(a) => a"},{"value":2},
                                    {"value":"[1.0,\"a\\\"b\"]"}])");

  // A recorded frame context: callFunctionOn in that context.
  auto in_frame = kestrune::utility_command(UtilityCall{"(a) => a", true, false, args, {}}, 42).value();
  // The context id takes the place of an objectId; CDP accepts one or the other as the target of
  // the call.
  EXPECT_EQ(in_frame.method, "Runtime.callFunctionOn");
  EXPECT_EQ(in_frame.params, (json{{"functionDeclaration", kestrune::kUtilityWrapper},
                                   {"arguments", five},
                                   {"returnByValue", false},
                                   {"awaitPromise", true},
                                   {"executionContextId", 42}}));

  // Handles without a context: on the first handle's object, handles appended.
  auto on_handle = kestrune::utility_command(UtilityCall{"(a) => a", true, false, args, handles}, std::nullopt).value();
  // The first handle serves twice, as the object the call runs on and as the first of the appended
  // arguments, so h1 appears in both places.
  json with_handles = five;
  with_handles.push_back({{"objectId", "h1"}});
  with_handles.push_back({{"objectId", "h2"}});
  EXPECT_EQ(on_handle.method, "Runtime.callFunctionOn");
  EXPECT_EQ(on_handle.params, (json{{"functionDeclaration", kestrune::kUtilityWrapper},
                                    {"arguments", with_handles},
                                    {"returnByValue", false},
                                    {"awaitPromise", true},
                                    {"objectId", "h1"}}));

  // Neither: the wrapper applied inline.
  auto inline_call = kestrune::utility_command(UtilityCall{"x\n\"y\"", std::nullopt, true, {}, {}}, std::nullopt).value();
  // With no context and no handle there is nothing to aim callFunctionOn at. The arguments become
  // source text instead: an unknown function flag turns into null, and no arguments into count 0
  // and "[]".
  EXPECT_EQ(inline_call.method, "Runtime.evaluate");
  EXPECT_EQ(inline_call.params, (json{{"expression", "(" + std::string(kestrune::kUtilityWrapper) +
                                                         ")(null,true,\"x\\n\\\"y\\\"\",0,\"[]\")"},
                                      {"returnByValue", true},
                                      {"awaitPromise", true}}));
}

TEST(CdpUtility, EvaluateParamsTextIsTheCommandsText) {
  // The text sent without building the command is the built command's text,
  // whatever the expression and arguments hold.
  const std::vector<SerializedValue> args{SerializedValue::Number{-0.5}, SerializedValue::Str{"q\"\\ \u00e9\xff"}};
  // The samples hold what could make two writers differ: quotes, backslashes, control characters,
  // a line separator, a character outside the basic plane, and bytes that are not valid UTF-8.
  const std::vector<UtilityCall> calls{
      {"1+1", std::nullopt, true, {}, {}},
      {"() => 1 + 1", true, true, {}, {}},
      {"(a, b) => [a, b]", false, false, args, {}},
      {"'\\'\n\"\t\u2028\U0001F600</script>\xc3", true, true, args, {}},
  };
  for (const auto& call : calls) {
    auto built = kestrune::utility_command(call, std::nullopt).value();
    // The shortcut is for evaluate commands, so the comparison makes sense just for calls without
    // context and handles.
    ASSERT_EQ(built.method, "Runtime.evaluate");
    EXPECT_EQ(kestrune::utility_evaluate_params(call), kestrune::json::write(built.params)) << call.expression;
  }
}

// The check looks beyond the first handle, which is a valid CDP one here, and gives the same error
// whether or not a context is known.
TEST(CdpUtility, ForeignHandleFailsWherever) {
  const std::vector<UtilityHandle> handles{UtilityHandle::Cdp{"h1"}, UtilityHandle::Bidi{"s", std::nullopt}};
  const auto expected = CoreError::invalid_argument(
      "handles", "call_utility_evaluate: non-CDP handle in arg.handles on CDP backend");
  EXPECT_EQ(kestrune::utility_command(UtilityCall{"1", false, true, {}, handles}, 5).error(), expected);
  const std::vector<UtilityHandle> webkit{UtilityHandle::WebKit{"w"}};
  EXPECT_EQ(kestrune::utility_command(UtilityCall{"1", false, true, {}, webkit}, std::nullopt).error(), expected);
}

TEST(CdpUtility, ValueResults) {
  // With a value wanted, a string in the reply is JSON text written by the engine and is parsed a
  // second time.
  auto read = [](const char* reply) { return kestrune::cdp_utility_call_result(json::parse(reply), true); };
  const UtilityResult undefined = UtilityResult::Value{SerializedValue::Special{SpecialValue::Undefined}};
  // A bare null means that the engine sent no text, so it reads as undefined. A real null arrives
  // as the string "null", two cases below.
  EXPECT_EQ(read(R"({"result":{"type":"object","subtype":"null","value":null}})").value(), undefined);
  EXPECT_EQ(read(R"({"result":{"type":"undefined"}})").value(), undefined);
  EXPECT_EQ(read(R"({"result":{"type":"string","value":"null"}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Special{SpecialValue::Null}}));
  EXPECT_EQ(read(R"({"result":{"type":"string","value":"{\"v\":\"NaN\"}"}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Special{SpecialValue::NaN}}));
  // A value that is not a string skips the second parse and is converted as it stands.
  EXPECT_EQ(read(R"({"result":{"type":"number","value":5}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Number{5.0}}));

  // Two stages can fail, each with its own prefix: "{nope" is not JSON at all, while "[1]" is JSON
  // but not a serialized value.
  auto bad_text = read(R"({"result":{"type":"string","value":"{nope"}})").error();
  ASSERT_TRUE(bad_text.is<CoreError::Backend>());
  EXPECT_TRUE(bad_text.text().starts_with("backend error: call_utility_evaluate: parse inner JSON: ")) << bad_text.text();
  auto bad_value = read(R"({"result":{"type":"string","value":"[1]"}})").error();
  ASSERT_TRUE(bad_value.is<CoreError::Backend>());
  EXPECT_TRUE(bad_value.text().starts_with("backend error: call_utility_evaluate: parse result: ")) << bad_value.text();
}

TEST(CdpUtility, HandleResults) {
  // With a handle wanted, an objectId in the reply decides: if present the result is a handle,
  // otherwise the plain value is converted.
  auto read = [](const char* reply) { return kestrune::cdp_utility_call_result(json::parse(reply), false); };
  // The second member tells nodes from other objects and follows the subtype.
  EXPECT_EQ(read(R"({"result":{"type":"object","subtype":"node","objectId":"n1"}})").value(),
            UtilityResult(UtilityResult::Handle{RemoteHandle::Cdp{"n1"}, true}));
  EXPECT_EQ(read(R"({"result":{"type":"object","objectId":"o1"}})").value(),
            UtilityResult(UtilityResult::Handle{RemoteHandle::Cdp{"o1"}, false}));
  EXPECT_EQ(read(R"({"result":{"type":"number","value":3}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Number{3.0}}));
  EXPECT_EQ(read(R"({"result":{"type":"undefined"}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Special{SpecialValue::Undefined}}));
  // The unserializableValue field is not read in this mode, so NaN comes out as null.
  EXPECT_EQ(read(R"({"result":{"type":"number","unserializableValue":"NaN","description":"NaN"}})").value(),
            UtilityResult(UtilityResult::Value{SerializedValue::Special{SpecialValue::Null}}));
  auto array = read(R"({"result":{"type":"object","value":[true]}})").value();
  // Plain JSON arrays are given an id during conversion, starting at 1.
  EXPECT_EQ(debug_text(array), "Value(Array { id: 1, items: [Bool(true)] })");
}

TEST(CdpUtility, ReplyFaults) {
  // Faults are recognised before the value mode matters, so both modes must give the same errors.
  for (bool ret_val : {true, false}) {
    // Exception details win over a result in the same reply, and the text and description are
    // joined.
    EXPECT_EQ(kestrune::cdp_utility_call_result(json::parse(R"({"exceptionDetails":{"text":"Uncaught",
                  "exception":{"description":"Error: boom"}},"result":{"value":1}})"), ret_val).error(),
              CoreError::backend("Uncaught: Error: boom"));
    // Details that are not an object hold no text, so a general message is used.
    EXPECT_EQ(kestrune::cdp_utility_call_result(json::parse(R"({"exceptionDetails":7})"), ret_val).error(),
              CoreError::backend("Evaluation error"));
    EXPECT_EQ(kestrune::cdp_utility_call_result(json::parse(R"({})"), ret_val).error(),
              CoreError::protocol("Runtime.callFunctionOn", "call_utility_evaluate: no result"));
  }
}

}  // namespace
