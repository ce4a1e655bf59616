/*
 * Checks SerializedValue, the tagged form in which JavaScript values cross between this program
 * and the page. Writer tests compare exact JSON; reader tests turn JSON into a value and compare
 * its debug text, so a change in debug_text shows up there as well. Plain JSON takes a separate
 * way in, where a counter passed by the caller numbers the containers. The round-trip tests then
 * join writer and reader, first on generated values and last on a table shared with the page-side
 * engine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "values/serialized_value.hpp"
#include "util/json.hpp"

using kestrune::ArrayBufferValue;
using kestrune::Bytes;
using kestrune::ErrorValue;
using kestrune::JsonError;
using kestrune::PropertyEntry;
using kestrune::RegExpValue;
using kestrune::SerializedValue;
using kestrune::SerializedValueError;
using kestrune::SpecialValue;
using kestrune::TypedArrayKind;
using kestrune::TypedArrayValue;
using kestrune::UtilityHandle;
using SV = SerializedValue;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so the rows that hold it are compared as text and not as values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string dbg(const T& v, bool multiline = false) {
  return kestrune::debug_text(v, multiline);
}

// A text that does not parse is recorded as a failure and replaced by JSON null, so the caller
// still has something to read. Its own check may then fail as well, with Special(Null) as the
// value.
nlohmann::json parse(std::string_view text) {
  auto j = kestrune::json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : nlohmann::json();
}

// The value read from JSON text, as its debug text, or the error text.
std::string read(std::string_view text) {
  // Success and failure end up in one string, which lets a single table hold both. The "error: "
  // prefix keeps a message from being taken for a debug text.
  auto v = SV::from_json_value(parse(text));
  if (!v) return "error: " + v.error().text();
  return dbg(*v);
}

// Ids are given by hand, so a test can build a cycle without pointers: arr(1, {SV::Reference{1}})
// is an array whose one item refers back to its own id.
SV arr(std::uint32_t id, std::vector<SV> items) { return SV::Array{id, std::move(items)}; }
SV obj(std::uint32_t id, std::vector<PropertyEntry> entries) { return SV::Object{id, std::move(entries)}; }

}  // namespace

TEST(SerializedValueWriter, GoldenTexts) {
  struct Row {
    SV value;
    const char* json;
  };
  // Numbers keep a fraction or an exponent, so 1 is written 1.0 and the sign of -0.0 survives. A
  // Number holding NaN or an infinity becomes null, while the Special of the same meaning keeps
  // its tag. Containers write their contents before the id. Bytes use the standard base64 alphabet
  // with padding: FB EF splits into the six-bit groups 62, 62 and 60, which gives ++8=.
  const Row rows[] = {
      {SV::Bool{true}, "true"},
      {SV::Bool{false}, "false"},
      {SV::Number{1}, "1.0"},
      {SV::Number{2}, "2.0"},
      {SV::Number{0.0}, "0.0"},
      {SV::Number{-0.0}, "-0.0"},
      {SV::Number{2.5}, "2.5"},
      {SV::Number{-1e-7}, "-1e-7"},
      {SV::Number{1e16}, "1e16"},
      {SV::Number{kNaN}, "null"},
      {SV::Number{kInf}, "null"},
      {SV::Number{-kInf}, "null"},
      {SV::Str{"\x1f"}, R"("\u001f")"},
      {SV::Str{"a\"b\\c/d\b\f\n\r\t\x01\x7f\u00e9"}, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\x7f\u00e9\""},
      {SV::Special{SpecialValue::Null}, R"({"v":"null"})"},
      {SV::Special{SpecialValue::Undefined}, R"({"v":"undefined"})"},
      {SV::Special{SpecialValue::NaN}, R"({"v":"NaN"})"},
      {SV::Special{SpecialValue::Infinity}, R"({"v":"Infinity"})"},
      {SV::Special{SpecialValue::NegInfinity}, R"({"v":"-Infinity"})"},
      {SV::Special{SpecialValue::NegZero}, R"({"v":"-0"})"},
      {SV::Date{"2020-01-02T03:04:05.000Z"}, R"({"d":"2020-01-02T03:04:05.000Z"})"},
      {SV::Url{"https://a.test/?q=\"x\""}, R"({"u":"https://a.test/?q=\"x\""})"},
      {SV::BigInt{"-123456789012345678901234567890"}, R"({"bi":"-123456789012345678901234567890"})"},
      {SV::Error{ErrorValue{"", "", ""}}, R"({"e":{"m":"","n":"","s":""}})"},
      {SV::Error{ErrorValue{"boom", "TypeError", "TypeError: boom\n    at x"}},
       R"({"e":{"m":"boom","n":"TypeError","s":"TypeError: boom\n    at x"}})"},
      {SV::RegExp{RegExpValue{"a\\d+", "gi"}}, R"({"r":{"p":"a\\d+","f":"gi"}})"},
      {SV::TypedArray{TypedArrayValue{{1, 2, 3}, TypedArrayKind::U8Clamped}}, R"({"ta":{"b":"AQID","k":"ui8c"}})"},
      {SV::TypedArray{TypedArrayValue{{0xFF}, TypedArrayKind::BUI64}}, R"({"ta":{"b":"/w==","k":"bui64"}})"},
      {SV::ArrayBuffer{ArrayBufferValue{{}}}, R"({"ab":{"b":""}})"},
      {SV::ArrayBuffer{ArrayBufferValue{{0xFB, 0xEF}}}, R"({"ab":{"b":"++8="}})"},
      {arr(1, {}), R"({"a":[],"id":1})"},
      {arr(1, {SV::Reference{1}}), R"({"a":[{"ref":1}],"id":1})"},
      {obj(2, {{"x", SV::Str{"a\nb"}}}), R"({"o":[{"k":"x","v":"a\nb"}],"id":2})"},
      {obj(1, {{"a", arr(2, {SV::Reference{1}})}}), R"({"o":[{"k":"a","v":{"a":[{"ref":1}],"id":2}}],"id":1})"},
      {obj(0, {}), R"({"o":[],"id":0})"},
      {SV::Handle{0}, R"({"h":0})"},
      {SV::Handle{4294967295u}, R"({"h":4294967295})"},
      {SV::Reference{7}, R"({"ref":7})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.value.serialize(), r.json) << dbg(r.value);
  }
  // serialize(out) appends.
  std::string out = "x";
  // The alternative is wrapped in a SerializedValue first, because serialize belongs to the outer
  // type.
  SV(SV::Bool{true}).serialize(out);
  EXPECT_EQ(out, "xtrue");
}

// An argument list is a bare JSON array. Unlike SV::Array it has no tag and no id, though each
// argument inside keeps its own tagged form.
TEST(SerializedValueWriter, ArgumentList) {
  std::vector<SV> args{SV::Special{SpecialValue::Undefined}, SV::Handle{0}};
  std::string out;
  SV::serialize_list(args, out);
  EXPECT_EQ(out, R"([{"v":"undefined"},{"h":0}])");
  // Emptied so that the next check sees the output of the second call alone.
  out.clear();
  SV::serialize_list({}, out);
  EXPECT_EQ(out, "[]");
}

// Covers each tag with good and bad content. The message texts are part of what is tested, so
// rewording one in the reader breaks rows here even when the same inputs are refused.
TEST(SerializedValueReader, ValuesAndFailureTexts) {
  struct Row {
    const char* json;
    // The debug text of the value, or "error: " and the message, as read returns it.
    const char* expected;
  };
  // Precedence among tags is the reader's own and does not follow the text: ref wins over v, h
  // over ab and d over u. Ids and handles must be JSON integers, so 3.0 is refused even though it
  // is whole. 4294967295 is the largest accepted, and one more is out of range. Items are decoded
  // before the id is looked at: {"a":[{}]} lacks an id, yet it reports the bad item.
  const Row rows[] = {
      // Raw JSON.
      {"true", "Bool(true)"},
      {"3", "Number(3.0)"},
      {"-2", "Number(-2.0)"},
      {"2.5", "Number(2.5)"},
      {"null", "Special(Null)"},
      {R"("x")", R"(Str("x"))"},
      {"[1]",
       "error: invalid type: sequence, expected an isomorphic SerializedValue: raw bool/number/string, or "
       "single-key tagged object"},
      // Tag order decides; other members are ignored.
      {R"({"d":"2020","u":"x"})", R"(Date("2020"))"},
      {R"({"v":"NaN","ref":1})", "Reference(1)"},
      {R"({"u":"https://a.test/"})", R"(Url("https://a.test/"))"},
      {R"({"bi":"-12"})", R"(BigInt("-12"))"},
      {R"({"d":5})", R"(error: invalid tag "d": must be string)"},
      {R"({"u":null})", R"(error: invalid tag "u": must be string)"},
      {R"({"bi":1})", R"(error: invalid tag "bi": must be string)"},
      // Containers and their ids.
      {R"({"a":[1,"s",null]})", R"(error: invalid tag "a": must be paired with numeric id)"},
      {R"({"a":[1,"s",null],"id":3.0})", R"(error: invalid tag "a": must be paired with numeric id)"},
      {R"({"a":[1,"s",null],"id":-1})", R"(error: invalid tag "a": must be paired with numeric id)"},
      {R"({"a":[1,"s",null],"id":"7"})", R"(error: invalid tag "a": must be paired with numeric id)"},
      {R"({"a":[1,"s",null],"id":4294967296})",
       "error: id companion out of range: out of range integral type conversion attempted"},
      {R"({"a":[1,"s",null],"id":7})", R"(Array { id: 7, items: [Number(1.0), Str("s"), Special(Null)] })"},
      {R"({"a":[{}]})", "error: nested decode: no recognised tag in object (keys: [])"},
      {R"({"a":"x","id":1})", R"(error: nested decode: invalid type: string "x", expected a sequence)"},
      {R"({"o":[],"id":4294967295})", "Object { id: 4294967295, entries: [] }"},
      {R"({"o":[{"k":"a","v":1},{"v":{"h":2},"k":"b"}],"id":2})",
       R"(Object { id: 2, entries: [PropertyEntry { k: "a", v: Number(1.0) }, PropertyEntry { k: "b", v: Handle(2) }] })"},
      {R"({"o":[["a",true]],"id":2})", R"(Object { id: 2, entries: [PropertyEntry { k: "a", v: Bool(true) }] })"},
      {R"({"o":[{"k":"a"}],"id":1})", "error: nested decode: missing field `v`"},
      {R"({"o":[{"k":1,"v":1}],"id":1})", "error: nested decode: invalid type: integer `1`, expected a string"},
      {R"({"o":{},"id":1})", "error: nested decode: invalid type: map, expected a sequence"},
      // Each level of nesting adds one prefix.
      {R"({"a":[{"o":[{"k":"x","v":{"q":1}}],"id":2}],"id":1})",
       R"(error: nested decode: nested decode: no recognised tag in object (keys: ["q"]))"},
      // Handles and references.
      {R"({"h":3})", "Handle(3)"},
      {R"({"h":-1})", R"(error: invalid tag "h": must be u64)"},
      {R"({"h":1.0})", R"(error: invalid tag "h": must be u64)"},
      {R"({"h":4294967296})", "error: id companion out of range: out of range integral type conversion attempted"},
      {R"({"ref":-1})", R"(error: invalid tag "ref": must be a u64, got -1)"},
      {R"({"ref":3.0})", R"(error: invalid tag "ref": must be a u64, got 3.0)"},
      {R"({"ref":"x"})", R"(error: invalid tag "ref": must be a u64, got "x")"},
      {R"({"ref":4294967296})", "error: id companion out of range: out of range integral type conversion attempted"},
      // No tag.
      {R"({"x":1,"b":2})", R"(error: no recognised tag in object (keys: ["b", "x"]))"},
      {R"({})", "error: no recognised tag in object (keys: [])"},
      {R"({"id":1,"\"":2})", R"(error: no recognised tag in object (keys: ["\"", "id"]))"},
      // Specials.
      {R"({"v":"-0"})", "Special(NegZero)"},
      {R"({"v":"-Infinity"})", "Special(NegInfinity)"},
      {R"({"v":{"NaN":null}})", "Special(NaN)"},
      {R"({"v":"nan"})",
       "error: nested decode: unknown variant `nan`, expected one of `null`, `undefined`, `NaN`, `Infinity`, "
       "`-Infinity`, `-0`"},
      {R"({"v":{}})", "error: nested decode: invalid value: map, expected map with a single key"},
      {R"({"v":{"NaN":null,"-0":null}})", "error: nested decode: invalid value: map, expected map with a single key"},
      {R"({"v":1})", "error: nested decode: invalid type: integer `1`, expected string or map"},
      {R"({"v":null})", "error: nested decode: invalid type: null, expected string or map"},
      // Records by name or by position.
      {R"({"e":{"m":"a","n":"b","s":"c","x":1}})", R"(Error(ErrorValue { m: "a", n: "b", s: "c" }))"},
      {R"({"e":["msg","Name","stack"]})", R"(Error(ErrorValue { m: "msg", n: "Name", s: "stack" }))"},
      {R"({"e":{"m":"a","n":"b"}})", "error: nested decode: missing field `s`"},
      {R"({"e":["a","b"]})", "error: nested decode: invalid length 2, expected struct ErrorValue with 3 elements"},
      {R"({"e":["a","b","c","d"]})", "error: nested decode: invalid length 4, expected fewer elements in array"},
      {R"({"e":{"m":null,"n":"","s":""}})", "error: nested decode: invalid type: null, expected a string"},
      {R"({"e":"x"})", R"(error: nested decode: invalid type: string "x", expected struct ErrorValue)"},
      {R"({"r":{"p":"a","f":"g"}})", R"(RegExp(RegExpValue { p: "a", f: "g" }))"},
      {R"({"r":{"p":"a"}})", "error: nested decode: missing field `f`"},
      {R"({"r":1})", "error: nested decode: invalid type: integer `1`, expected struct RegExpValue"},
      // Typed arrays and buffers: strict base64.
      {R"({"ta":{"b":"AQI=","k":"ui8"}})", "TypedArray(TypedArrayValue { b: [1, 2], k: U8 })"},
      {R"({"ta":{"b":"AQI=","k":{"f64":null}}})", "TypedArray(TypedArrayValue { b: [1, 2], k: F64 })"},
      {R"({"ta":["","bi64"]})", "TypedArray(TypedArrayValue { b: [], k: BI64 })"},
      {R"({"ta":{"b":"AQI","k":"ui8"}})", "error: nested decode: Invalid padding"},
      {R"({"ta":{"b":"AQJ=","k":"ui8"}})", "error: nested decode: Invalid last symbol 74, offset 2."},
      {R"({"ta":{"b":"A!I=","k":"ui8"}})", "error: nested decode: Invalid symbol 33, offset 1."},
      {R"({"ta":{"b":"AQI="}})", "error: nested decode: missing field `k`"},
      {R"({"ta":{"b":"","k":"u8"}})",
       "error: nested decode: unknown variant `u8`, expected one of `i8`, `ui8`, `ui8c`, `i16`, `ui16`, `i32`, "
       "`ui32`, `f32`, `f64`, `bi64`, `bui64`"},
      {R"({"ta":{"b":"","k":{"ui8":1}}})", "error: nested decode: invalid type: integer `1`, expected unit"},
      {R"({"ab":{"b":"AQID"}})", "ArrayBuffer(ArrayBufferValue { b: [1, 2, 3] })"},
      {R"({"ab":{"b":""}})", "ArrayBuffer(ArrayBufferValue { b: [] })"},
      {R"({"ab":{"b":5}})", "error: nested decode: invalid type: integer `5`, expected a string"},
      {R"({"ab":{"b":"AQ=="},"h":1})", "Handle(1)"},
  };
  // The base64 rows can be worked by hand. AQI= is 01 02. In AQJ= the third symbol J has the value
  // 9, binary 001001, and its last two bits belong to no byte; they must be zero, so the symbol,
  // ASCII 74 at offset 2, is refused. AQI without its padding is refused as well. Enum names may
  // also be given as a map with one key and a null value, as {"f64":null} is for the kind.
  for (const auto& r : rows) {
    EXPECT_EQ(read(r.json), r.expected) << r.json;
  }
}

// from_json_value reports a message, whereas deserialize returns a SerializedValueError whose
// alternative tells the cases apart. Callers that branch on the cause need the second form.
TEST(SerializedValueReader, DeserializeGivesTypedErrors) {
  auto e = SV::deserialize(parse(R"({"a":[],"id":4294967296})"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is<SerializedValueError::IdOutOfRange>());
  e = SV::deserialize(parse(R"({"h":-1})"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), SerializedValueError(SerializedValueError::InvalidTag{"h", "must be u64"}));
  e = SV::deserialize(parse(R"({"x":1,"b":2})"));
  ASSERT_FALSE(e.has_value());
  // The keys are listed in sorted order, b before x, although the input has x first.
  EXPECT_EQ(e.error(), SerializedValueError(SerializedValueError::NoRecognisedTag{{"b", "x"}}));
  e = SV::deserialize(parse(R"({"e":{}})"));
  ASSERT_FALSE(e.has_value());
  // A fault inside a tag's content keeps its JsonError within NestedDecode. With an empty record
  // the first field, m, is the one reported.
  EXPECT_EQ(e.error(), SerializedValueError(SerializedValueError::NestedDecode{JsonError{"missing field `m`"}}));
  auto ok = SV::deserialize(parse(R"({"ref":1})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, SV(SV::Reference{1}));
}

// Two stages of a utility call can fail and each has its own prefix: parsing the inner JSON text,
// and reading the parsed JSON as a value.
TEST(SerializedValueReader, UtilityCallErrors) {
  auto parse_fault = kestrune::json::parse("{\"a\":");
  ASSERT_FALSE(parse_fault.has_value());
  const std::string inner = kestrune::utility_parse_inner_error(parse_fault.error()).text();
  EXPECT_EQ(inner, "backend error: call_utility_evaluate: parse inner JSON: " + parse_fault.error().text());
  EXPECT_NE(inner.find(" at line 1 column "), std::string::npos);

  auto refused = SV::from_json_value(parse("[1]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().line, 0u);
  EXPECT_EQ(kestrune::utility_parse_result_error(refused.error()).text(),
            "backend error: call_utility_evaluate: parse result: invalid type: sequence, expected an isomorphic "
            "SerializedValue: raw bool/number/string, or single-key tagged object");
}

TEST(SerializedValueReader, StopsAtTheDepthLimit) {
  // Arrays nested `levels` deep, each holding the next, built without the parser
  // (which has its own limit).
  auto nested = [](std::size_t levels) {
    // The innermost value is a bool and not a container, so levels counts arrays alone.
    nlohmann::json v = true;
    for (std::size_t i = 0; i < levels; ++i) {
      nlohmann::json a = nlohmann::json::object();
      a["a"] = nlohmann::json::array({std::move(v)});
      // The arrays are built from the inside out while the ids count down: the innermost gets
      // levels and the outermost gets 1.
      a["id"] = levels - i;
      // Moving the value in and out again avoids copying the whole nest at each level, which would
      // make the work grow with the square of the depth.
      v = std::move(a);
    }
    return v;
  };
  // The limit is inclusive: 1000 nested arrays are read, and the bool inside the last one does not
  // count as a further level. With 1001 the read fails.
  EXPECT_TRUE(SV::from_json_value(nested(kestrune::kMaxSerializedDepth)).has_value());
  auto deep = SV::from_json_value(nested(kestrune::kMaxSerializedDepth + 1));
  ASSERT_FALSE(deep.has_value());
  // The limit is reported once, not wrapped in a prefix per level.
  EXPECT_EQ(kestrune::kMaxSerializedDepth, 1000u);
  EXPECT_EQ(deep.error().text(), "Value nested deeper than 1000 levels cannot be represented as JSON");
  // Far beyond the limit the result must be the same error, reached by stopping early and not by
  // descending all 5000 levels.
  auto deep_tagged = SV::deserialize(nested(5000));
  ASSERT_FALSE(deep_tagged.has_value());
  EXPECT_TRUE(deep_tagged.error().is<SerializedValueError::TooDeep>());

  // Plain arrays without tags or ids, since from_plain_json applies the same limit on its own
  // path.
  nlohmann::json plain = 1;
  for (int i = 0; i < 5000; ++i) plain = nlohmann::json::array({std::move(plain)});
  std::int32_t counter = 0;
  auto p = SV::from_plain_json(plain, counter);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "Value nested deeper than 1000 levels cannot be represented as JSON");
}

// The debug form differs from the JSON on purpose of reading: NaN and the infinities are shown by
// name where the writer gives null, bytes are listed as decimal numbers and not as base64, and a
// container's id comes before its contents.
TEST(SerializedValueDebug, GoldenTexts) {
  struct Row {
    SV value;
    const char* text;
  };
  const Row rows[] = {
      {SV::Bool{true}, "Bool(true)"},
      {SV::Number{1.5}, "Number(1.5)"},
      {SV::Number{1}, "Number(1.0)"},
      {SV::Number{-0.0}, "Number(-0.0)"},
      {SV::Number{1e16}, "Number(1e16)"},
      {SV::Number{kNaN}, "Number(NaN)"},
      {SV::Number{kInf}, "Number(inf)"},
      {SV::Number{-kInf}, "Number(-inf)"},
      {SV::Special{SpecialValue::NegZero}, "Special(NegZero)"},
      {SV::Special{SpecialValue::Undefined}, "Special(Undefined)"},
      {SV::Handle{0}, "Handle(0)"},
      {SV::Reference{2}, "Reference(2)"},
      {SV::Str{"a\"b\\c\n\t"}, R"(Str("a\"b\\c\n\t"))"},
      {SV::Date{"d"}, R"(Date("d"))"},
      {SV::Url{"u"}, R"(Url("u"))"},
      {SV::BigInt{"12"}, R"(BigInt("12"))"},
      {SV::Error{ErrorValue{"m", "n", "s"}}, R"(Error(ErrorValue { m: "m", n: "n", s: "s" }))"},
      {SV::RegExp{RegExpValue{"a", "g"}}, R"(RegExp(RegExpValue { p: "a", f: "g" }))"},
      {SV::TypedArray{TypedArrayValue{{1, 255}, TypedArrayKind::I16}},
       "TypedArray(TypedArrayValue { b: [1, 255], k: I16 })"},
      {SV::ArrayBuffer{ArrayBufferValue{{}}}, "ArrayBuffer(ArrayBufferValue { b: [] })"},
      {arr(1, {}), "Array { id: 1, items: [] }"},
      {arr(1, {SV::Bool{false}, SV::Reference{1}}), "Array { id: 1, items: [Bool(false), Reference(1)] }"},
      {obj(1, {{"a", arr(2, {SV::Reference{1}})}, {"b", SV::Str{"x"}}}),
       R"(Object { id: 1, entries: [PropertyEntry { k: "a", v: Array { id: 2, items: [Reference(1)] } }, )"
       R"(PropertyEntry { k: "b", v: Str("x") }] })"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(dbg(r.value), r.text);
  }
}

// Each level is indented by four spaces and each item ends in a comma, the last one too. Even a
// single value in parentheses, such as Bool, is spread over several lines.
TEST(SerializedValueDebug, MultiLineForm) {
  SV ta = SV::TypedArray{TypedArrayValue{{1, 2}, TypedArrayKind::U8}};
  EXPECT_EQ(dbg(ta, true),
            "TypedArray(\n"
            "    TypedArrayValue {\n"
            "        b: [\n"
            "            1,\n"
            "            2,\n"
            "        ],\n"
            "        k: U8,\n"
            "    },\n"
            ")");
  SV o = obj(1, {{"a", SV::Bool{true}}});
  EXPECT_EQ(dbg(o, true),
            "Object {\n"
            "    id: 1,\n"
            "    entries: [\n"
            "        PropertyEntry {\n"
            "            k: \"a\",\n"
            "            v: Bool(\n"
            "                true,\n"
            "            ),\n"
            "        },\n"
            "    ],\n"
            "}");
  // An empty list stays on one line as [], while the record around it is still spread out.
  EXPECT_EQ(dbg(arr(3, {}), true), "Array {\n    id: 3,\n    items: [],\n}");
}

// Cdp and WebKit print as a name with one quoted string. The WebKit handle holds JSON, but it is
// shown as escaped text and not as a structure. Bidi prints its two fields by name, and the
// optional handle appears as None or Some, so a missing handle can be told from an empty one.
TEST(UtilityHandleDebug, Texts) {
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::Cdp{"1.2.3"})), R"(Cdp("1.2.3"))");
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::Cdp{"a\"b"})), R"(Cdp("a\"b"))");
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::WebKit{R"({"injectedScriptId":1,"id":2})"})),
            R"(WebKit("{\"injectedScriptId\":1,\"id\":2}"))");
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::Bidi{"s-1", std::nullopt})),
            R"(Bidi { shared_id: "s-1", handle: None })");
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::Bidi{"", "h\"1"})),
            R"(Bidi { shared_id: "", handle: Some("h\"1") })");
  EXPECT_EQ(dbg(UtilityHandle(UtilityHandle::Bidi{"s", "h"}), true),
            "Bidi {\n    shared_id: \"s\",\n    handle: Some(\n        \"h\",\n    ),\n}");
}

TEST(SerializedValuePlainJson, ConvertsAndNumbersContainers) {
  std::int32_t counter = 0;
  // The input has b before a, but the parsed object keeps its keys sorted, so the entries come out
  // as a, b, c, d.
  nlohmann::json j = parse(R"({"b":[1,{},null],"a":true,"c":"s","d":-2.5})");
  auto v = SV::from_plain_json(j, counter);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dbg(*v),
            R"(Object { id: 1, entries: [PropertyEntry { k: "a", v: Bool(true) }, )"
            R"(PropertyEntry { k: "b", v: Array { id: 2, items: [Number(1.0), Object { id: 3, entries: [] }, )"
            R"(Special(Null)] } }, PropertyEntry { k: "c", v: Str("s") }, PropertyEntry { k: "d", v: Number(-2.5) }] })");
  // A container takes its number before its children do: the object is 1, the array under b is 2
  // and the empty object inside it is 3. The counter keeps the last number given, so a later call
  // with the same counter goes on from there.
  EXPECT_EQ(counter, 3);

  struct Row {
    nlohmann::json in;
    const char* text;
  };
  // Numbers that JSON text cannot carry faithfully become Specials here, and so does -0.0, while
  // 0.0 stays a Number. The largest unsigned 64-bit integer, 18446744073709551615, has no exact
  // double and is rounded to 2 to the power of 64.
  const Row rows[] = {
      {nlohmann::json(kNaN), "Special(NaN)"},
      {nlohmann::json(kInf), "Special(Infinity)"},
      {nlohmann::json(-kInf), "Special(NegInfinity)"},
      {nlohmann::json(-0.0), "Special(NegZero)"},
      {nlohmann::json(0.0), "Number(0.0)"},
      {nlohmann::json(std::uint64_t{18446744073709551615u}), "Number(1.8446744073709552e19)"},
      {nlohmann::json(std::int64_t{-3}), "Number(-3.0)"},
      {nlohmann::json(), "Special(Null)"},
  };
  for (const auto& r : rows) {
    // A fresh counter for each row, so no row depends on those before it.
    std::int32_t c = 0;
    auto p = SV::from_plain_json(r.in, c);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(dbg(*p), r.text);
  }

  // The counter is held at its maximum.
  counter = std::numeric_limits<std::int32_t>::max() - 1;
  auto sat = SV::from_plain_json(parse("[[],[]]"), counter);
  ASSERT_TRUE(sat.has_value());
  EXPECT_EQ(dbg(*sat),
            "Array { id: 2147483647, items: [Array { id: 2147483647, items: [] }, Array { id: 2147483647, items: [] }] }");
}

namespace {

// A deterministic generator of nested values covering every alternative.
class ValueGen {
 public:
  // The seed comes from the caller, so a failing value can be built again by running the same
  // seed.
  explicit ValueGen(std::uint32_t seed) : rng_(seed) {}

  // Picks 0 to 10 have no children. Containers, handles and references are added only while depth
  // is above zero, and each container passes on depth - 1, so the recursion ends: a call with 4
  // nests containers at most four deep.
  SV value(int depth) {
    const int pick = static_cast<int>(rng_() % (depth > 0 ? 15 : 11));
    switch (pick) {
      case 0: return SV::Bool{rng_() % 2 == 0};
      case 1: return SV::Number{number()};
      case 2: return SV::Str{text()};
      // The modulus has to match the number of SpecialValue enumerators. A smaller one leaves some
      // untested, and a larger one would cast to a value that has no name. The 11 used for
      // TypedArrayKind below follows the same rule.
      case 3: return SV::Special{static_cast<SpecialValue>(rng_() % 6)};
      case 4: return SV::Date{text()};
      case 5: return SV::Url{text()};
      // The joined digits can reach 19 places, far past the range in which a double holds integers
      // exactly, so a detour through a number would show.
      case 6: return SV::BigInt{std::to_string(static_cast<std::int64_t>(rng_())) + "123456789"};
      case 7: return SV::Error{ErrorValue{text(), text(), text()}};
      case 8: return SV::RegExp{RegExpValue{text(), text()}};
      case 9: return SV::TypedArray{TypedArrayValue{bytes(), static_cast<TypedArrayKind>(rng_() % 11)}};
      case 10: return SV::ArrayBuffer{ArrayBufferValue{bytes()}};
      case 11: {
        // The id is taken before the items are made, so a container's id is lower than those of
        // the containers inside it, and an item can refer back to its own parent.
        SV::Array a{next_id(), {}};
        for (std::uint32_t n = rng_() % 4; n > 0; --n) a.items.push_back(value(depth - 1));
        return a;
      }
      case 12: {
        SV::Object o{next_id(), {}};
        // Keys are not made unique: text can return the same string twice, so an object may hold
        // duplicate keys. Entries are a list and must keep both, in order.
        for (std::uint32_t n = rng_() % 4; n > 0; --n) o.entries.push_back({text(), value(depth - 1)});
        return o;
      }
      // About one handle in three is the 32-bit maximum, the upper edge of what the reader
      // accepts.
      case 13: return SV::Handle{static_cast<std::uint32_t>(rng_() % 3 == 0 ? 4294967295u : rng_() % 10)};
      // id_ is the last id given out, so the result lies between 0 and that id. A reference can
      // name a container still being built but never one that comes later.
      default: return SV::Reference{static_cast<std::uint32_t>(rng_() % (id_ + 1))};
    }
  }

 private:
  double number() {
    // Edges of number formatting: both zeros, values written with an exponent, the smallest and
    // the largest positive double, and 9007199254740993, which a double cannot hold and the
    // compiler rounds to 9007199254740992.
    static const double specials[] = {0.0,  -0.0, 1.0, -1.0, 0.1, 1e16, 1e-7, 5e-324, 1.7976931348623157e308,
                                      123456789.125, 9007199254740993.0, 1e15, -2.5e-300};
    if (rng_() % 2 == 0) return specials[rng_() % std::size(specials)];
    // The other half fills all 64 bits at random, which reaches signs and exponents that a uniform
    // range would hardly touch.
    std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
    double d;
    // Copying the bytes is the defined way to view an integer as a double; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are replaced, because the writer turns them into null and the value
    // read back would be a Special and not a Number.
    return std::isfinite(d) ? d : 42.0;
  }

  std::string text() {
    // The pieces mix characters that need escapes with some that do not, and include text that
    // looks like a tagged value, which must stay a string. Up to four are joined, so the result
    // may be empty.
    static const char* pieces[] = {"a", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", "\u00e9",
                                   "\u0085", "\u2028", "\U0001F600", " ", "{\"v\":1}", ""};
    std::string s;
    for (std::uint32_t n = rng_() % 5; n > 0; --n) s += pieces[rng_() % std::size(pieces)];
    return s;
  }

  Bytes bytes() {
    // Lengths from 0 to 6 cover each base64 ending: none, one or two padding signs.
    Bytes b(rng_() % 7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  // Increments first, so ids start at 1 and id_ still being 0 means that no container has been
  // made.
  std::uint32_t next_id() { return ++id_; }

  std::mt19937 rng_;
  std::uint32_t id_ = 0;
};

}  // namespace

TEST(SerializedValueRoundTrip, GeneratedNestedValues) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    ValueGen gen(seed);
    const SV original = gen.value(4);
    const std::string written = original.serialize();
    // The text goes through the real parser and not straight to the reader, so an escaping mistake
    // in the writer fails here.
    auto parsed = kestrune::json::parse(written);
    ASSERT_TRUE(parsed.has_value()) << written;
    auto back = SV::from_json_value(*parsed);
    ASSERT_TRUE(back.has_value()) << written << "\n" << back.error().text();
    // Equality covers the ids and the order of entries, as well as the contents.
    EXPECT_EQ(*back, original) << written;
    // Byte-identical on a second write: also catches -0.0 read back as 0.0.
    EXPECT_EQ(back->serialize(), written);
  }
}

// This is the one loss in the round trip that the tests accept: a Number holding NaN or an
// infinity is written as null and read back as Special(Null). To keep the meaning, a caller has to
// use the matching Special.
TEST(SerializedValueRoundTrip, NonFiniteNumbersComeBackAsNull) {
  for (double d : {kNaN, kInf, -kInf}) {
    auto back = SV::from_json_value(parse(SV(SV::Number{d}).serialize()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, SV(SV::Special{SpecialValue::Null}));
  }
}

// The page-side engine's table of values as the page writes them ("wire") and as
// this writer must write them after reading ("cpp"): both sides agree byte for byte.
TEST(SerializedValueRoundTrip, AgreesWithThePageSideTable) {
  std::ifstream in(std::string(KESTRUNE_TEST_DIR) + "/../engine/test/value_table.json");
  // A table that cannot be opened must fail the test, not skip it.
  ASSERT_TRUE(in.good());
  // The parentheses around the first argument are needed: without them the line would declare a
  // function and not a string.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json table = parse(text);
  ASSERT_TRUE(table["cases"].is_array());
  // With an empty table the loop below would check nothing and the test would still pass.
  ASSERT_GT(table["cases"].size(), 0u);
  for (const auto& c : table["cases"]) {
    const std::string name = c["name"].get<std::string>();
    // The wire member is a string that itself holds JSON, so it is parsed a second time here.
    auto value = SV::from_json_value(parse(c["wire"].get<std::string>()));
    ASSERT_TRUE(value.has_value()) << name << ": " << value.error().text();
    // The output is compared with cpp and not with wire, because the two may be spelled
    // differently for the same value: an integer 3 is read as a Number and written as 3.0.
    EXPECT_EQ(value->serialize(), c["cpp"].get<std::string>()) << name;
  }
}
