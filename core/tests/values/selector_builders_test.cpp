// The exact selector texts of the locator builders: quoting, regular
// expressions and role filters.
#include <gtest/gtest.h>

#include "values/selector_builders.hpp"
#include "values/selectors.hpp"

namespace kestrune {
namespace {

TEST(SelectorBuilders, JsonQuote) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
      {"it's", R"("it's")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(json_quote(r.in), r.out);
  }
}

TEST(SelectorBuilders, RegexTextsUnderEveryFlag) {
  struct Row {
    std::string source;
    std::string escaped;  // the same for every flag
  };
  // The escaping walks from left to right. In a>>>b the first two signs form a separator and
  // become \x3e\x3e, and the third, now alone, stays. In a\\>>b the first backslash pairs with the
  // second, so nothing protects the >> and it is escaped; in a\>>b the backslash takes one sign
  // with it and the single one left over is harmless.
  const Row rows[] = {
      {"plain", "plain"},
      {R"(say "hi)", R"(say \x22hi)"},
      {"it's", R"(it\x27s)"},
      {"a>>b", R"(a\x3e\x3eb)"},
      {"a>>>b", R"(a\x3e\x3e>b)"},
      {"a>b", "a>b"},
      // Backslash pairs stay whole: an escaped quote or ">" is already neutral.
      {R"(a\"b)", R"(a\"b)"},
      {R"(a\>>b)", R"(a\>>b)"},
      {R"(a\\>>b)", R"(a\\\x3e\x3eb)"},
      {R"(end\)", R"(end\)"},
  };
  // The flags are appended as given and must not change the escaping. Hex escapes suit this, since
  // \x22 is valid in each of these modes, whereas a newly added \" would be a syntax error under u
  // or v.
  for (const std::string flags : {"", "i", "u", "v"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.source + " /" + flags);
      EXPECT_EQ(format_regex_selector(r.source, flags), "/" + r.escaped + "/" + flags);
      // The selector parser keeps the whole regular expression in one part and
      // the part after it in another.
      auto parts = parse_selector(build_text_selector("internal:text", TextMatcher::regex(r.source, flags), false) +
                                  " >> nth=0");
      ASSERT_TRUE(parts);
      ASSERT_EQ(parts->size(), 2u);
      // The body starts at the slash: the parser has removed the internal:text= prefix but left
      // the escapes alone. A raw quote in the pattern would have opened a quoted run and swallowed
      // the nth part.
      EXPECT_EQ((*parts)[0].body, "/" + r.escaped + "/" + flags);
      EXPECT_EQ((*parts)[1].engine, SelectorEngine::Nth);
    }
  }
}

TEST(SelectorBuilders, TextAttributeAndTestIdBodies) {
  const std::string quoted = R"(a "b" \c)";
  struct Row {
    std::string built;
    std::string expected;
  };
  // Text is quoted as JSON and then marked i for a loose match or s for an exact one. A regular
  // expression carries its own flags, so the exact argument has no effect on it: ^x$ with exact
  // set still ends in /i. Test ids take no such argument, and their text is marked s.
  const Row rows[] = {
      {build_text_selector("internal:text", TextMatcher::text(quoted), false), R"(internal:text="a \"b\" \\c"i)"},
      {build_text_selector("internal:label", TextMatcher::text(quoted), true), R"(internal:label="a \"b\" \\c"s)"},
      {build_text_selector("internal:text", TextMatcher::text("line\nbreak"), true), R"(internal:text="line\nbreak"s)"},
      {build_text_selector("internal:text", TextMatcher::regex("^x$", "i"), true), "internal:text=/^x$/i"},
      {build_attr_selector("title", TextMatcher::text(quoted), false), R"(internal:attr=[title="a \"b\" \\c"i])"},
      {build_attr_selector("alt", TextMatcher::text(quoted), true), R"(internal:attr=[alt="a \"b\" \\c"s])"},
      {build_attr_selector("placeholder", TextMatcher::regex("it's", "u"), false),
       R"(internal:attr=[placeholder=/it\x27s/u])"},
      {build_test_id_selector(TextMatcher::text("id-1")), R"(internal:testid=[data-testid="id-1"s])"},
      {build_test_id_selector(TextMatcher::regex("id-\\d")), R"(internal:testid=[data-testid=/id-\d/])"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.built, r.expected);
}

TEST(SelectorBuilders, RoleFiltersInFixedOrder) {
  struct Row {
    RoleOptions options;
    std::string expected;
  };
  // The fields are set in the reverse of the order in which the filters must appear. A field set
  // to false is still written, as in [checked=false]; only an unset one is left out, as the row
  // with default options shows.
  RoleOptions all;
  all.include_hidden = true;
  all.selected = false;
  all.pressed = true;
  all.level = 2;
  all.expanded = false;
  all.disabled = true;
  all.checked = false;
  all.name = TextMatcher::text("Save");
  all.exact = true;
  RoleOptions regex_name;
  regex_name.name = TextMatcher::regex("sa\"ve", "i");
  regex_name.exact = true;  // not used for a regular expression
  RoleOptions checked_level;
  checked_level.checked = false;
  checked_level.level = 2;
  const Row rows[] = {
      {RoleOptions{}, "internal:role=button"},
      {all,
       R"(internal:role=button[name="Save"s][checked=false][disabled=true][expanded=false][level=2][pressed=true])"
       "[selected=false][include-hidden=true]"},
      {regex_name, R"(internal:role=button[name=/sa\x22ve/i])"},
      {checked_level, "internal:role=button[checked=false][level=2]"},
  };
  for (const auto& r : rows) EXPECT_EQ(build_role_selector("button", r.options), r.expected);
  // The role is written as given.
  EXPECT_EQ(build_role_selector("no such role", {}), "internal:role=no such role");
}

TEST(SelectorBuilders, StrictModeViolationCount) {
  struct Row {
    CoreError error;
    std::optional<std::uint64_t> count;
  };
  // The count is the run of digits after the marker and any blanks, wherever the marker stands in
  // the text, so "12 more" gives 12. Something else in front of the digits gives no count, and
  // neither does a number too large for 64 bits: twenty nines exceed 18446744073709551615 and must
  // not wrap. An error that already has the strict mode kind also gives none, even though it was
  // built with a count of 3.
  const Row rows[] = {
      {CoreError::evaluation("Uncaught: Error: strict mode violation:   12 more"), 12},
      {CoreError::backend("strict mode violation: 2"), 2},
      {CoreError::evaluation("strict mode violation: x2"), std::nullopt},
      {CoreError::evaluation("no element found"), std::nullopt},
      {CoreError::strict_mode_violation("#a", 3), std::nullopt},
      {CoreError::evaluation("strict mode violation: 99999999999999999999"), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error.text());
    EXPECT_EQ(strict_mode_violation(r.error), r.count);
  }
}

}  // namespace
}  // namespace kestrune
