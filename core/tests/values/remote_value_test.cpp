// The BiDi script records: reading remote values and evaluation results, their
// plain JSON form and their debug texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "values/remote_value.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using kestrune::bidi::EvaluateResult;
using kestrune::bidi::Json;
using kestrune::bidi::RemoteValue;
using kestrune::bidi::RemoteValueType;

// One read to try. The JSON must be well formed, since the faults under test lie in its shape and
// not in its syntax.
struct Row {
  const char* json;
  const char* expected;  // the error text, or "" for a read that succeeds
};

// Folds both outcomes into one string, so a single comparison covers success and failure, and an
// unexpected failure shows its own text.
std::string nested_error(const char* text) {
  auto read = RemoteValue::deserialize(Json::parse(text));
  return read ? std::string() : read.error().description;
}

// The 28 tags in index order, counted from 0. A numeric tag picks from the same order, so moving
// an entry changes what a number means.
const char* kAllTags =
    "`undefined`, `null`, `string`, `number`, `boolean`, `bigint`, `array`, `object`, `node`, `window`, `regexp`, "
    "`date`, `map`, `set`, `symbol`, `function`, `error`, `promise`, `typedarray`, `arraybuffer`, `nodelist`, "
    "`htmlcollection`, `weakmap`, `weakset`, `generator`, `proxy`, `iterator`, `weakref`";

// A record is either an object with a "type" key or an array that starts with the tag and goes on
// with the fields in order. The tag may also be an index. Unknown keys are ignored, and missing
// optional fields are accepted, but a string, boolean or window value must be there.
TEST(RemoteValueRead, TagsShapesAndPayloadFaults) {
  // The rows keep bare pointers, so these strings are named locals that outlive the loop; c_str()
  // on a temporary would dangle.
  const std::string unknown_undefined = std::string("unknown variant `Undefined`, expected one of ") + kAllTags;
  const std::string unknown_integer = std::string("unknown variant `integer`, expected one of ") + kAllTags;
  // Lengths in the messages leave out the tag: ["null",1] has length 1. Too few elements name the
  // variant and its full count, too many only the count. Index 28 is one past the last tag. For
  // u32 fields, -1 and 4294967296 are the right type but out of range, while 1.0 is the wrong
  // type. Elements of a set are read as records, so an inner fault fails the whole read, but the
  // entries of a map are taken unchecked: [1,2] passes.
  const std::vector<Row> rows = {
      {R"({"type":"undefined","value":5})", ""},
      {R"(["null"])", ""},
      {R"(["null",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"value":"x"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"(["string","a"])", ""},
      {R"({"type":"string","value":"a","extra":1})", ""},
      {R"({"type":"Undefined"})", unknown_undefined.c_str()},
      {R"({"type":"htmlcollection"})", ""},
      {R"({"type":3,"value":1})", ""},
      {R"({"type":28})", "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum RemoteValue)"},
      {"7", "invalid type: integer `7`, expected internally tagged enum RemoteValue"},
      {R"({"value":{},"type":"integer"})", unknown_integer.c_str()},
      // Payloads.
      {R"({"type":"string"})", "missing field `value`"},
      {R"({"type":"string","value":null})", ""},
      {R"({"type":"boolean","value":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"array","handle":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"set","value":[{"type":"string"}]})", "missing field `value`"},
      {R"({"type":"map","value":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"map","value":[1,2]})", ""},
      {R"({"type":"symbol","handle":"h","Handle":[1]})", ""},
      {R"({"type":"window","handle":"h"})", "missing field `value`"},
      {R"({"type":"window","value":null})", "invalid type: null, expected struct WindowProxyProperties"},
      {R"({"type":"node"})", ""},
      {R"(["array"])", "invalid length 0, expected struct variant RemoteValue::Array with 3 elements"},
      {R"(["array",[],null,null])", ""},
      {R"(["string","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["window",{"context":"c"}])", "invalid length 1, expected struct variant RemoteValue::Window with 2 elements"},
      // Nested records.
      {R"({"type":"node","value":{"nodeType":1,"childNodeCount":0,"shadowRoot":null}})", ""},
      {R"({"type":"node","value":{"nodeType":-1,"childNodeCount":0}})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"node","value":{"nodeType":4294967296,"childNodeCount":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"node","value":{"nodeType":1.0,"childNodeCount":0}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"node","value":{}})", "missing field `nodeType`"},
      {R"({"type":"node","value":{"nodeType":1}})", "missing field `childNodeCount`"},
      {R"({"type":"node","value":{"attributes":[]}})", "invalid type: sequence, expected a map"},
      {R"({"type":"node","value":{"nodeType":1,"childNodeCount":0,"attributes":{"n":1},"children":[]}})", ""},
      {R"({"type":"node","value":{"nodeType":1,"childNodeCount":0,"children":{}}})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"node","value":5})", "invalid type: integer `5`, expected struct NodeProperties"},
      {R"({"type":"node","value":[1]})", "invalid length 1, expected struct NodeProperties with 8 elements"},
      {R"({"type":"window","value":{}})", "missing field `context`"},
      {R"({"type":"window","value":["c1"]})", ""},
      {R"({"type":"window","value":[]})", "invalid length 0, expected struct WindowProxyProperties with 1 element"},
      {R"({"type":"window","value":["a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"regexp","value":{"pattern":"a","flags":null}})", ""},
      {R"({"type":"regexp","value":{}})", "missing field `pattern`"},
  };
  for (const Row& row : rows) EXPECT_EQ(nested_error(row.json), row.expected) << row.json;
}

// The array and object spellings must fill the same fields, so the parsed contents are checked
// here and not just success.
TEST(RemoteValueRead, VariantsAndPositionalFields) {
  auto string_value = RemoteValue::deserialize(Json::parse(R"(["string","a"])"));
  ASSERT_TRUE(string_value);
  EXPECT_EQ(string_value->type, RemoteValueType::String);
  EXPECT_EQ(string_value->value, "a");
  auto collection = RemoteValue::deserialize(Json::parse(R"({"type":"htmlcollection"})"));
  ASSERT_TRUE(collection);
  // The number equals the place of htmlcollection in kAllTags, counted from 0.
  EXPECT_EQ(static_cast<int>(collection->type), 21);
  // Index 3 selects number, after undefined, null and string.
  auto by_index = RemoteValue::deserialize(Json::parse(R"({"type":3,"value":1})"));
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->type, RemoteValueType::Number);
  // A free-standing value takes only a text as its tag.
  auto free = RemoteValue::from_json_value(Json::parse(R"({"type":3,"value":1})"));
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().description, "invalid type: integer `3`, expected variant identifier");
  // The reader keeps the text "NaN" as it came; only the conversion to plain JSON turns it into
  // null.
  auto nan = RemoteValue::deserialize(Json::parse(R"({"type":"number","value":"NaN"})"));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->value, "NaN");
  // The tag may come after the fields it governs.
  auto swapped = RemoteValue::deserialize(Json::parse(R"({"value":"a","type":"string"})"));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->value, "a");
}

// The counterpart of nested_error for evaluation results, again with an empty string for success.
std::string evaluate_error(const char* text) {
  auto read = EvaluateResult::deserialize(Json::parse(text));
  return read ? std::string() : read.error().description;
}

// The type chooses between a result and exception details, and the chosen part is required. Unlike
// RemoteValue::deserialize, this reader does not accept an index as the tag. Line and column
// numbers are optional u32 values: 4294967295 is the largest that fits, and null counts as absent.
// The exception text is required, so null is a fault there, though an empty string is fine. A
// faulty call frame deep in the stack trace fails the whole read.
TEST(EvaluateResultRead, SuccessExceptionAndFaults) {
  const std::vector<Row> rows = {
      {R"({"type":"success","result":{"type":"number","value":1},"realm":"r"})", ""},
      {R"({"type":"exception","exceptionDetails":{"text":""}})", ""},
      {R"({"type":"exception","exceptionDetails":{"text":"x","lineNumber":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"exception","exceptionDetails":{"text":"x","lineNumber":4294967295}})", ""},
      {R"({"type":"exception","exceptionDetails":{"text":"x","lineNumber":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"exception","exceptionDetails":{"text":"x","columnNumber":null}})", ""},
      {R"({"type":"exception","exceptionDetails":{"text":null}})", "invalid type: null, expected a string"},
      {R"({"type":"exception","exceptionDetails":{"text":"x","lineNumber":3.0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"exception","exceptionDetails":{"text":"x","stackTrace":{"callFrames":[{"columnNumber":1,"lineNumber":2,"url":"u"}]}}})",
       "missing field `functionName`"},
      {R"({"type":"exception","exceptionDetails":{"text":"x","stackTrace":{"callFrames":[]}}})", ""},
      {R"({"type":"success"})", "missing field `result`"},
      {R"({"result":1})", "missing field `type`"},
      {R"({"type":"done"})", "unknown variant `done`, expected `success` or `exception`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("s")", R"(invalid type: string "s", expected internally tagged enum EvaluateResult)"},
      {"null", "invalid type: null, expected internally tagged enum EvaluateResult"},
      {R"(["exception",{"text":"t"}])", ""},
      {R"(["success"])", "invalid length 0, expected struct variant EvaluateResult::Success with 1 element"},
      {R"({"type":"exception","exceptionDetails":[1]})",
       "invalid length 1, expected struct ExceptionDetails with 5 elements"},
  };
  for (const Row& row : rows) EXPECT_EQ(evaluate_error(row.json), row.expected) << row.json;
  // A thrown value the reader does not know fails the whole result.
  EXPECT_EQ(evaluate_error(R"({"type":"exception","exceptionDetails":{"text":"x","exception":{"type":"nope"}}})"),
            std::string("unknown variant `nope`, expected one of ") + kAllTags);

  // A repeated "type" in the reply text: the last one wins.
  auto last_wins = EvaluateResult::deserialize(
      Json::parse(R"({"type":"exception","result":{"type":"null"},"type":"success"})"));
  // Had the first "type" counted, the read would have failed for want of exceptionDetails.
  ASSERT_TRUE(last_wins);
  EXPECT_TRUE(last_wins->success);
  auto exception = EvaluateResult::deserialize(Json::parse(R"(["exception",{"text":"boom"}])"));
  ASSERT_TRUE(exception);
  // The array form needs only the text; positions left off the end are absent, as the empty line
  // number shows.
  EXPECT_FALSE(exception->success);
  EXPECT_EQ(exception->exception_details.text, "boom");
  EXPECT_FALSE(exception->exception_details.line_number);
}

Json plain(const char* text) {
  auto read = RemoteValue::deserialize(Json::parse(text));
  EXPECT_TRUE(read) << text;
  return read ? read->to_json().value_or(Json("<none>")) : Json("<unread>");
}

// On their own, undefined and null convert to nothing, but inside an array they become null so
// that later elements keep their positions. Functions have no plain form either. NaN and the
// infinities become null, since JSON cannot write them, while other text in a number is kept as a
// string.
TEST(RemoteValuePlainJson, Conversions) {
  // A map key that is not a string becomes "", so the key 1 leads to {"":"v"}. When an object
  // repeats a key the last entry wins, hence a is 3 and not 2. An entry whose value is bare JSON
  // keeps it as it is, but a pair with an unknown key type and an entry with one element are
  // dropped. A set or map without a value gives an empty container. A node gives only the parts it
  // has, and its child count is left out.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {R"({"type":"number","value":"NaN"})", "null"},
      {R"({"type":"number","value":"Infinity"})", "null"},
      {R"({"type":"number","value":"-Infinity"})", "null"},
      {R"({"type":"number","value":42})", "42"},
      {R"({"type":"number","value":"other"})", R"("other")"},
      {R"({"type":"undefined"})", R"("<none>")"},
      {R"({"type":"null"})", R"("<none>")"},
      {R"({"type":"array","value":[{"type":"undefined"},{"type":"null"},{"type":"number","value":1}]})",
       "[null,null,1]"},
      {R"({"type":"set"})", "[]"},
      {R"({"type":"map"})", "{}"},
      {R"({"type":"map","value":[[{"type":"number","value":1},{"type":"string","value":"v"}],
          [{"type":"string","value":"k"},{"type":"string","value":"w"}]]})",
       R"({"":"v","k":"w"})"},
      {R"({"type":"object","value":[["b",{"type":"number","value":1}],["a",{"type":"number","value":2}],
          ["a",{"type":"number","value":3}]]})",
       R"({"a":3,"b":1})"},
      {R"({"type":"object","value":[["raw",5],[{"type":"nope"},{"type":"null"}],["short"]]})", R"({"raw":5})"},
      {R"({"type":"object","value":[["o",{"type":"object","value":[["n",{"type":"number","value":"NaN"}]]}]]})",
       R"({"o":{"n":null}})"},
      {R"({"type":"regexp","value":{"pattern":"a+b"}})", R"("/a+b/")"},
      {R"({"type":"regexp","value":{"pattern":"a+b","flags":"gi"}})", R"("/a+b/gi")"},
      {R"({"type":"node","sharedId":"s","value":{"nodeType":1,"childNodeCount":0,"localName":"div"}})",
       R"({"localName":"div","nodeType":1,"sharedId":"s"})"},
      {R"({"type":"node"})", "{}"},
      {R"({"type":"function","handle":"h"})", R"("<none>")"},
      {R"({"type":"window","value":{"context":"c1"}})", R"({"context":"c1"})"},
  };
  // The expected text is parsed and dumped as well, so its spacing does not matter.
  for (const auto& [in, out] : rows) EXPECT_EQ(plain(in).dump(), Json::parse(out).dump()) << in;

  // "-0" becomes a negative zero, not the integer 0.
  Json negative_zero = plain(R"({"type":"number","value":"-0"})");
  // The sign is lost if this becomes an integer, and comparing with 0.0 would not notice, so both
  // the kind and the sign bit are checked.
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

// A reference is built from a node's shared id and carries the handle along. A node with neither
// gives no reference, and neither does a function, even though it has a handle.
TEST(RemoteValuePlainJson, NodeReferences) {
  auto node = RemoteValue::deserialize(
      Json::parse(R"({"type":"node","sharedId":"s1","handle":"h1","value":{"nodeType":1,"childNodeCount":0}})"));
  ASSERT_TRUE(node);
  auto ref = node->node_reference();
  // Must hold before the reference is dereferenced below.
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->shared_id, "s1");
  EXPECT_EQ(ref->handle, "h1");
  for (const char* none : {R"({"type":"node"})", R"({"type":"function","handle":"h"})"}) {
    auto value = RemoteValue::deserialize(Json::parse(none));
    // Makes sure the record was read, so that a missing reference cannot be mistaken for a failed
    // read.
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->node_reference()) << none;
  }
}

// Optional fields print as Some(...) or None, so an empty array, Some([]), can be told from an
// absent one. A number prints the JSON it holds, which is why NaN shows up as String("NaN"). Array
// elements print as records, but map entries print as raw JSON because they were never read as
// records. Attributes come out in key order: id before class in the input, class before id in the
// text. Quotes and newlines are escaped, an apostrophe is not.
TEST(RemoteValueDebug, OneLineTexts) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {R"({"type":"undefined"})", "Undefined"},
      {R"({"type":"string","value":"hi"})", R"(String { value: String("hi") })"},
      {R"({"type":"number","value":5})", "Number { value: Number(5) }"},
      {R"({"type":"number","value":"NaN"})", R"(Number { value: String("NaN") })"},
      {R"({"type":"boolean","value":true})", "Boolean { value: true }"},
      {R"({"type":"symbol","handle":"k9"})", R"(Symbol { handle: Some("k9") })"},
      {R"({"type":"array"})", "Array { value: None, handle: None, internal_id: None }"},
      {R"({"type":"array","value":[{"type":"number","value":1},{"type":"number","value":2}]})",
       "Array { value: Some([Number { value: Number(1) }, Number { value: Number(2) }]), handle: None, "
       "internal_id: None }"},
      {R"({"type":"array","value":[]})", "Array { value: Some([]), handle: None, internal_id: None }"},
      {R"({"type":"map","value":[["k",{"type":"number","value":1}]]})",
       R"(Map { value: Some([Array [String("k"), Object {"type": String("number"), "value": Number(1)}]]), handle: None })"},
      {R"({"type":"node","sharedId":"s1","value":{"nodeType":1,"childNodeCount":0,"localName":"div",
          "attributes":{"id":"x","class":"y"}}})",
       R"(Node { shared_id: Some("s1"), handle: None, value: Some(NodeProperties { node_type: 1, child_node_count: 0, local_name: Some("div"), attributes: Some({"class": String("y"), "id": String("x")}), node_value: None, children: None, shadow_root: None, namespace_uri: None }) })"},
      {R"({"type":"node","sharedId":"s1"})", R"(Node { shared_id: Some("s1"), handle: None, value: None })"},
      {R"({"type":"window","value":{"context":"c1"}})",
       R"(Window { value: WindowProxyProperties { context: "c1" }, handle: None })"},
      {R"({"type":"regexp","value":{"pattern":"a+","flags":"g"}})",
       R"(RegExp { value: RegExpValue { pattern: "a+", flags: Some("g") } })"},
      {R"({"type":"regexp","value":{"pattern":"a+"}})",
       R"(RegExp { value: RegExpValue { pattern: "a+", flags: None } })"},
      {R"({"type":"string","value":"q\"\n'"})", R"(String { value: String("q\"\n'") })"},
  };
  for (const auto& [in, out] : rows) {
    auto value = RemoteValue::deserialize(Json::parse(in));
    // Stops the test on a failed read, because the next line dereferences the value.
    ASSERT_TRUE(value) << in;
    EXPECT_EQ(value->debug_text(), out) << in;
  }
}

}  // namespace KESTRUNE_TEST_FILE
