/*
 * Checks a scanner that reads top-level fields straight out of raw JSON text, including text that
 * is cut off or malformed. A table of inputs goes through the single-key lookup, and the same
 * texts then go through the multi-key lookup, which has to agree with it. A second test covers
 * reading a raw value as string text or as a leading number.
 */
#include <gtest/gtest.h>

#include <array>

#include "backend/json_scan.hpp"

namespace js = kestrune::json_scan;

TEST(JsonScan, FindFieldTable) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string_view> raw;
  };
  // raw is the slice as it stands in the text, quotes and blanks included. An empty value and an
  // absent one differ: {"id":} gives "" while {"id": gives nullopt. An unclosed string runs to the
  // end of the input.
  const Case cases[] = {
      {R"({"id":12,"result":{}})", "id", "12"},
      {R"({"result":{"id":5},"id":7})", "id", "7"},               // nested key skipped
      {R"({"params":{"sessionId":"S"}})", "sessionId", std::nullopt},
      {R"({"a":["id",{"id":1}],"id":2})", "id", "2"},
      {R"({"id" :3})", "id", std::nullopt},                       // blank before colon
      {R"({"id": 3 ,"x":1})", "id", " 3 "},                       // blanks kept
      {R"({"x":"\"id\":9","id":4})", "id", "4"},                  // inside a string
      {R"({"x":"a\\","id":5})", "id", "5"},                       // escaped backslash
      {R"({"result":{"a":[1,{"b":"}"}]},"z":0})", "result", R"({"a":[1,{"b":"}"}]})"},
      {R"({"id":})", "id", ""},
      {R"({"id":)", "id", std::nullopt},                          // too short to hold a value
      {R"({"method":"Page.load"})", "method", R"("Page.load")"},
      {"", "id", std::nullopt},
      {R"({\"id":1,"id":2})", "id", std::nullopt},                // a stray escape outside strings
      {R"({"method":"a\\","sessionId":"S\"})", "sessionId", R"("S\"})"},
      {R"({"x":"unended)", "x", R"("unended)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::find_field(c.text, c.key), c.raw) << c.text << " / " << c.key;
    // Several keys in one pass: each finds what it finds alone.
    const std::array<std::string_view, 5> keys{c.key, "id", "result", "method", "sessionId"};
    std::array<std::optional<std::string_view>, keys.size()> found;
    // Filled with a value that no case expects, so a slot left unwritten for an absent key fails
    // the comparison instead of passing as nullopt.
    found.fill(std::string_view("stale"));
    js::find_fields(c.text, keys, found);
    // When c.key is "id", slots 0 and 1 ask for the same key, so a repeated key has to be filled
    // in both places.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      EXPECT_EQ(found[k], js::find_field(c.text, keys[k])) << c.text << " / " << keys[k];
    }
  }
}

TEST(JsonScan, StringTextAndNumbers) {
  EXPECT_EQ(js::string_text(R"( "abc"	)"), "abc");
  EXPECT_EQ(js::string_text(R"("a\"b")"), R"(a\"b)");  // escapes kept
  EXPECT_EQ(js::string_text("12"), "");
  EXPECT_EQ(js::string_text("\""), "");
  // The byte 0xff cannot occur in UTF-8, and that gives nullopt, unlike the "" for a value that is
  // no string.
  EXPECT_EQ(js::string_text("\"\xff\""), std::nullopt);
  EXPECT_EQ(js::string_text("\"h\xc3\xa9\""), "h\xc3\xa9");
  EXPECT_EQ(js::leading_number("42,"), 42u);
  EXPECT_EQ(js::leading_number(" 42"), 0u);
  // 2^64 is 18446744073709551616, so this number is one past it and leaves 1.
  EXPECT_EQ(js::leading_number("18446744073709551617"), 1u);  // wraps
}
