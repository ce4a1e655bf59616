/*
 * Pins the exact debug text of records, variants, lists, optionals and scalars in a one-line and
 * an indented layout. The pieces are built directly with debug_of, debug_variant and debug_record,
 * or through fmt, where {} selects the one-line layout and {:#} the indented one for a value
 * wrapped in debug().
 */
#include "util/debug_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A record with a list and an optional field.
struct Outer {
  std::vector<std::int64_t> items;
  std::optional<std::string> name;
};
// Formatting debug(Outer{...}) ends up here. The flag goes to the fields as well as to the record,
// so nested values follow the same layout.
std::string debug_text(const Outer& o, bool multiline) {
  return debug_record("Outer", {{"items", debug_of(o.items, multiline)}, {"name", debug_of(o.name, multiline)}},
                      multiline);
}

TEST(DebugText, OneLineForms) {
  // Field values are text that is already rendered: debug_of adds the quotes around AAE=, while
  // the bare U8 is printed as it stands.
  EXPECT_EQ(debug_record("TypedArrayValue", {{"b", debug_of("AAE=")}, {"k", "U8"}}, false),
            "TypedArrayValue { b: \"AAE=\", k: U8 }");
  // The inner quote is escaped once, by debug_of; debug_variant must not escape its arguments
  // again.
  EXPECT_EQ(debug_variant("Cdp", {debug_of("obj\"1")}, false), "Cdp(\"obj\\\"1\")");
  EXPECT_EQ(debug_variant("NegZero", {}, false), "NegZero");
  EXPECT_EQ(debug_record("Bidi", {{"shared_id", debug_of("s")}, {"handle", debug_of(std::optional<std::string>("h"))}},
                         false),
            "Bidi { shared_id: \"s\", handle: Some(\"h\") }");
  EXPECT_EQ(debug_of(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_of(std::optional<std::string>("h\n")), "Some(\"h\\n\")");
  EXPECT_EQ(debug_of(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_of(std::vector<int>{}), "[]");
  // A whole double keeps its ".0", which tells it apart from an integer.
  EXPECT_EQ(debug_of(2.0), "2.0");
  EXPECT_EQ(debug_of(std::optional<std::vector<std::string>>(std::vector<std::string>{"a"})), "Some([\"a\"])");
  EXPECT_EQ(fmt::format("{} on {}", debug(Outer{{1}, std::nullopt}), "x"), "Outer { items: [1], name: None } on x");
}

TEST(DebugText, MultiLineFormIndentsNestedValues) {
  EXPECT_EQ(debug_record("TypedArrayValue", {{"b", debug_of("AAE=")}, {"k", "U8"}}, true),
            "TypedArrayValue {\n    b: \"AAE=\",\n    k: U8,\n}");
  // Each nesting level adds four spaces and the last element also gets a comma; the item 1 sits
  // two levels deep, so it is indented by eight.
  EXPECT_EQ(fmt::format("{:#}", debug(Outer{{1, 2}, "n"})),
            "Outer {\n"
            "    items: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    name: Some(\n"
            "        \"n\",\n"
            "    ),\n"
            "}");
  // An empty list and None stay on their field's line even in the indented layout.
  EXPECT_EQ(fmt::format("{:#}", debug(Outer{{}, std::nullopt})), "Outer {\n    items: [],\n    name: None,\n}");
}

}  // namespace
}  // namespace kestrune
