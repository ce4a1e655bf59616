/*
 * Pins down the JSON helpers by exact results: how texts are read and which fault they give, how
 * values are written, how members are fetched from data of unknown shape, and how fault messages
 * are worded. Most cases parse or build a value and compare the written text, so reader and writer
 * are checked against each other. The access helpers answer a wrong type or a missing member with
 * null or an empty optional instead of a fault.
 */
#include "util/json.hpp"

#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune::json {
namespace {

TEST(JsonReader, KeepsIntegersUnsignedAndFloatsApart) {
  auto v = parse(R"({"b":-3,"a":3,"c":3.0,"d":1e2,"e":18446744073709551615,"f":18446744073709551616,"g":-0})");
  ASSERT_TRUE(v) << v.error().text();
  // Members come out sorted by key, whatever their order in the input. 18446744073709551615 is the
  // largest unsigned 64-bit value and stays an integer; one more no longer fits and becomes a
  // float. -0 is read as the integer 0.
  EXPECT_EQ(write(*v), R"({"a":3,"b":-3,"c":3.0,"d":100.0,"e":18446744073709551615,"f":1.8446744073709552e19,"g":0})");
  EXPECT_EQ(as_i64(member(*v, "a")), 3);
  EXPECT_EQ(as_u64(member(*v, "a")), 3u);
  EXPECT_EQ(as_i64(member(*v, "b")), -3);
  EXPECT_EQ(as_u64(member(*v, "b")), std::nullopt);
  EXPECT_EQ(as_i64(member(*v, "c")), std::nullopt);  // 3.0 is not an integer
  EXPECT_EQ(as_f64(member(*v, "c")), 3.0);
  EXPECT_EQ(as_f64(member(*v, "b")), -3.0);
  // The value fits 64 bits only without a sign, so the signed reading gives nothing instead of
  // wrapping to -1.
  EXPECT_EQ(as_i64(member(*v, "e")), std::nullopt);
  EXPECT_TRUE(is_float(member(*v, "f")));
  EXPECT_TRUE(is_integer(member(*v, "a")) && is_integer(member(*v, "b")));
}

TEST(JsonReader, FaultsCarryLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,\n  2,", "EOF while parsing a value at line 2 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // parse_core puts "json error: " before the reader's text. Input ending right after the bracket
  // is reported as an unfinished list, while input ending after a comma, as in the table above,
  // lacks a value.
  auto core = parse_core("[");
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().text(), "json error: EOF while parsing a list at line 1 column 1");
}

TEST(JsonReader, DuplicatesDepthAndStrings) {
  auto last_wins = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(write(*last_wins), R"({"a":2})");
  // Repeated keys are a fault only on request; by default the later value replaces the earlier
  // one.
  auto dup = parse(R"({"a":1,"a":2})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().description, "duplicate field `a`");

  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(deep_ok));
  const std::string too_deep = std::string(100000, '[');  // hostile input must not exhaust the stack
  auto r = parse(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "recursion limit exceeded");
  // Three nested arrays against a limit of two.
  EXPECT_FALSE(parse("[[[1]]]", {.max_depth = 2}));

  auto s = parse(R"(["\u00e9\ud83d\ude00\/", "\ud800x", "\udc00"])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(as_str(element(*s, 0)), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(as_str(element(*s, 1)), "\xEF\xBF\xBDx");  // lone surrogates become U+FFFD
  EXPECT_EQ(as_str(element(*s, 2)), "\xEF\xBF\xBD");
}

TEST(JsonWriter, NeverThrowsAndWritesShortestNumbers) {
  Json v = {{"bad", std::string("a\xFF\xC3")},
            {"ctl", std::string("\"\\\n\x01/\x7f", 6)},
            {"n", {0.0, -0.0, 2.0, 2.5, 1e15, 1e16, 1e-5, 1e-7, 5e-324, std::numeric_limits<double>::max()}},
            {"inf", std::numeric_limits<double>::infinity()},
            {std::string("k\xFF"), 1}};
  // The stray byte FF and the cut-off sequence C3 each become one U+FFFD, in keys as well as in
  // values. Infinity has no JSON form and is written as null. Floats keep a fraction or an
  // exponent, so 2.0 does not turn into an integer; 1e15 is still written out in full, while 1e16
  // takes an exponent.
  EXPECT_EQ(write(v),
            "{\"bad\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"ctl\":\"\\\"\\\\\\n\\u0001/\x7f\",\"inf\":null,"
            "\"k\xEF\xBF\xBD\":1,"
            "\"n\":[0.0,-0.0,2.0,2.5,1000000000000000.0,1e16,0.00001,1e-7,5e-324,1.7976931348623157e308]}");

  // Unlike Json, OrderedJson keeps the order of insertion: z, a, m. The empty array stays on one
  // line in the indented form too.
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = Json::array();
  ordered["m"] = {{"k", true}};
  EXPECT_EQ(write(ordered), R"({"z":1,"a":[],"m":{"k":true}})");
  EXPECT_EQ(write_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"k\": true\n  }\n}");

  // Whatever is written reads back to the same value.
  auto back = parse(write(v));
  ASSERT_TRUE(back);
  // The texts are compared because v itself differs from what was read back: its infinity is now
  // null and its bad bytes are replaced.
  EXPECT_EQ(write(*back), write(v));
}

TEST(JsonAccess, LenientOnForeignData) {
  const Json v = {{"a", {{"b", "x"}}}, {"list", {1, "two"}}};
  EXPECT_EQ(as_str(member(v, {"a", "b"})), "x");
  // The path goes one step past the text "x", which has no members, and ends in null like any
  // missing name.
  EXPECT_TRUE(member(v, {"a", "b", "c"}).is_null());
  EXPECT_TRUE(member(v, "missing").is_null());
  EXPECT_TRUE(member(Json(3), "a").is_null());
  // find reports absence as a null pointer, where member gives a null value.
  EXPECT_EQ(find(v, "missing"), nullptr);
  EXPECT_TRUE(element(member(v, "list"), 5).is_null());
  EXPECT_EQ(as_str(element(member(v, "list"), 1)), "two");
  // An object has no elements by position, so index 0 finds nothing even though v has members.
  EXPECT_EQ(as_str(element(v, 0)), std::nullopt);
  EXPECT_EQ(as_bool(Json(1)), std::nullopt);
}

TEST(JsonAccess, OwnedTextsOnlyFromTexts) {
  // Each value, the owned text it gives, and what string_or gives with the fallback "-".
  const std::tuple<Json, std::optional<std::string>, std::string> cases[] = {
      {"abc", "abc", "abc"},
      {"", "", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {nullptr, std::nullopt, "-"},
      {7, std::nullopt, "-"},
      {true, std::nullopt, "-"},
      {Json::array({"x"}), std::nullopt, "-"},
      {Json::object({{"a", "x"}}), std::nullopt, "-"},
  };
  for (const auto& [v, text, or_fallback] : cases) {
    // Numbers, booleans and containers are not converted to text. The row with an embedded zero
    // byte must keep all three bytes.
    EXPECT_EQ(as_string(v), text) << v.dump();
    EXPECT_EQ(string_or(v, "-"), or_fallback) << v.dump();
  }
  EXPECT_EQ(string_or(member(Json::object(), "missing")), "");
}

TEST(JsonFaultTexts, FollowTheReaderTemplates) {
  // Scalars are shown with their value, containers only by kind. Here 1e16 is spelled out in full,
  // although write gives it an exponent.
  const std::pair<Json, std::string_view> described[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {-4, "integer `-4`"},
      {7u, "integer `7`"},
      {2.5, "floating point `2.5`"},
      {3.0, "floating point `3.0`"},
      {1e16, "floating point `10000000000000000.0`"},
      {"say \"hi\"", "string \"say \\\"hi\\\"\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [v, want] : described) EXPECT_EQ(describe(v), want);

  EXPECT_EQ(missing_field("browserContextId").text(), "missing field `browserContextId`");
  EXPECT_EQ(duplicate_field("type").text(), "duplicate field `type`");
  // The value passes through describe, so the quotes tell the text "true" from the boolean `true`.
  // invalid_value below takes a description that is already worded.
  EXPECT_EQ(invalid_type(Json("true"), "a boolean").text(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(invalid_value("integer `-1`", "u32").text(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(2, "1 element in sequence").text(), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(unknown_variant("x", {"success", "exception"}).text(),
            "unknown variant `x`, expected `success` or `exception`");
  // Two names are joined by "or"; with three the wording changes to "one of" and a comma-separated
  // list.
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).text(), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace kestrune::json
