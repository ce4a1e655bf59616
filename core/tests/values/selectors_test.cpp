/*
 * Checks the path from selector text to the expression that runs it. parse_selector splits the
 * text at >> into parts, each an engine and a body; serialize_selector_parts writes them as a JSON
 * list; sel_one_expression does both and wraps the list in a selOne call. The engine's wire name
 * links the steps, because the describe helper and the JSON writer's expected texts both use it.
 * Blank text is the one failure these tests expect, and it must reach the caller of
 * sel_one_expression unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/selectors.hpp"

using kestrune::CoreError;
using kestrune::parse_selector;
using kestrune::SelectorEngine;
using kestrune::SelectorPart;
using E = SelectorEngine;

namespace {

// A failed parse is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The empty list handed back lets the caller's loop go on to its other rows.
std::vector<SelectorPart> parsed(std::string_view s) {
  auto r = parse_selector(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r ? *r : std::vector<SelectorPart>{};
}

// Writes each part as its engine's wire name and the body in brackets, with nothing between parts,
// so css[div]css[span] stands for two parts and an empty string for none.
std::string describe(const std::vector<SelectorPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string(kestrune::wire_name(p.engine)) + "[" + p.body + "]";
  }
  return out;
}

}  // namespace

TEST(ParseSelector, EmptyTextIsTheOnlyError) {
  // No-break space U+00A0 and ideographic space U+3000 count as blank too. The error names the
  // selector as empty, not as the blanks that were passed in.
  for (const char* s : {"", "   ", "\t\n \r", "\u00a0\u3000"}) {
    auto r = parse_selector(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error(), CoreError::invalid_selector("", "selector cannot be empty"));
    EXPECT_EQ(r.error().text(), "invalid selector \"\": selector cannot be empty");
  }
}

TEST(ParseSelector, SplitsTrimsAndRespectsQuotes) {
  struct Row {
    const char* in;
    const char* parts;
  };
  // Parts are trimmed before the prefix is taken off, which is why blanks around a part vanish but
  // one after "text=" survives. Empty parts are dropped: a>>>>b has an empty one in the middle and
  // still gives two parts, and a lone >> gives an empty list, not an error. Inside single quotes a
  // double quote is plain text and does not close the run, or the other way round.
  const Row rows[] = {
      {">>", ""},
      {" >> >> ", ""},
      {"div", "css[div]"},
      {"  div  >>  span ", "css[div]css[span]"},
      {"div>>span", "css[div]css[span]"},
      {"div >> >> span >>", "css[div]css[span]"},
      // White space is Unicode White_Space, not only ASCII.
      {"\u00a0div\u3000>>\u2003span\u0085", "css[div]css[span]"},
      // A blank right after the prefix's "=" stays in the body.
      {"text= foo >> div", "text[ foo]css[div]"},
      {"text=  foo  ", "text[  foo]"},
      // ">>" inside quotes is text.
      {"text=\"a >> b\"", "text[\"a >> b\"]"},
      {"text='a >> b' >> div", "text['a >> b']css[div]"},
      {"internal:has=\"div >> span\" >> em", "has[\"div >> span\"]css[em]"},
      {"'a\" >> b' >> c", "css['a\" >> b']css[c]"},
      // A backslash neutralises the next byte, also a quote or a ">".
      {"text=a\\>>b", "text[a\\>>b]"},
      {"text=a\\\"b >> c", "text[a\\\"b]css[c]"},
      {"text=\"a\\\" >> b\" >> c", "text[\"a\\\" >> b\"]css[c]"},
      {"div >> a\\", "css[div]css[a\\]"},
      // An unterminated quote runs to the end.
      {"text=\"abc >> def", "text[\"abc >> def]"},
      {"div >> text='x >> y", "css[div]text['x >> y]"},
      // Three ">" split after the first two.
      {"a>>>b", "css[a]css[>b]"},
      {"a >>> b", "css[a]css[> b]"},
      {"a>>>>b", "css[a]css[b]"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(describe(parsed(r.in)), r.parts) << r.in;
  }
}

TEST(ParseSelector, PrefixesPickTheEngine) {
  struct Row {
    const char* in;
    E engine;
    const char* wire;
    const char* body;
  };
  // The short and the internal: spellings of has, has-text, has-not and has-not-text share one
  // engine and one wire name. For text, label, testid and role they are separate engines, so the
  // prefix must not be normalised away. Prefixes are matched by case and with their equals sign:
  // "has-text=" is not mistaken for "has=", and a[href=x] is css although it contains an equals
  // sign.
  const Row rows[] = {
      {"css=div", E::Css, "css", "div"},
      {"text=x", E::Text, "text", "x"},
      {"role=button[name=\"a\"]", E::Role, "role", "button[name=\"a\"]"},
      {"testid=x", E::Testid, "testid", "x"},
      {"label=x", E::Label, "label", "x"},
      {"placeholder=x", E::Placeholder, "placeholder", "x"},
      {"alt=x", E::Alt, "alt", "x"},
      {"title=x", E::Title, "title", "x"},
      {"xpath=//a[@b='c']", E::Xpath, "xpath", "//a[@b='c']"},
      {"id=x", E::Id, "id", "x"},
      {"nth=-1", E::Nth, "nth", "-1"},
      {"visible=true", E::Visible, "visible", "true"},
      {"has=div", E::Has, "has", "div"},
      {"internal:has=\"div\"", E::Has, "has", "\"div\""},
      {"has-text=x", E::HasText, "has-text", "x"},
      {"internal:has-text=\"x\"", E::HasText, "has-text", "\"x\""},
      {"has-not=div", E::HasNot, "has-not", "div"},
      {"internal:has-not=\"div\"", E::HasNot, "has-not", "\"div\""},
      {"has-not-text=x", E::HasNotText, "has-not-text", "x"},
      {"internal:has-not-text=\"x\"", E::HasNotText, "has-not-text", "\"x\""},
      {"internal:and=\"div\"", E::InternalAnd, "internal:and", "\"div\""},
      {"internal:or=\"div\"", E::InternalOr, "internal:or", "\"div\""},
      {"internal:text=\"x\"i", E::InternalText, "internal:text", "\"x\"i"},
      {"internal:label=/a/g", E::InternalLabel, "internal:label", "/a/g"},
      {"internal:attr=[alt=\"x\"s]", E::InternalAttr, "internal:attr", "[alt=\"x\"s]"},
      {"internal:testid=[data-testid=\"x\"s]", E::InternalTestid, "internal:testid", "[data-testid=\"x\"s]"},
      {"internal:role=button[disabled]", E::InternalRole, "internal:role", "button[disabled]"},
      // Bodies are not validated.
      {"nth=abc", E::Nth, "nth", "abc"},
      {"visible=maybe", E::Visible, "visible", "maybe"},
      {"text=", E::Text, "text", ""},
      // Without a recognised prefix the whole part is css.
      {"CSS=div", E::Css, "css", "CSS=div"},
      {"Text=foo", E::Css, "css", "Text=foo"},
      {"a[href=x]", E::Css, "css", "a[href=x]"},
      {"internal:has-cross-frame-error=true", E::Css, "css", "internal:has-cross-frame-error=true"},
      {"internal:has-not-cross-frame-error=true", E::Css, "css", "internal:has-not-cross-frame-error=true"},
      {"internal:control=enter-frame", E::Css, "css", "internal:control=enter-frame"},
  };
  for (const auto& r : rows) {
    auto parts = parsed(r.in);
    // Guards the parts[0] reads below, since parsed returns an empty list after a failure.
    ASSERT_EQ(parts.size(), 1u) << r.in;
    EXPECT_EQ(parts[0].engine, r.engine) << r.in;
    EXPECT_EQ(kestrune::wire_name(parts[0].engine), r.wire) << r.in;
    EXPECT_EQ(parts[0].body, r.body) << r.in;
  }
  // The table above names 23 engines, and 22 is the number of the last one when counting starts at
  // zero without gaps. Reordering or inserting enumerators can move it.
  EXPECT_EQ(static_cast<int>(E::InternalRole), 22);
}

TEST(SerializeSelectorParts, ExactPartListJson) {
  struct Row {
    std::vector<SelectorPart> parts;
    const char* json;
  };
  // In the long literal the letters after \x1b and \x7f are g and i on purpose of parsing: a hex
  // digit there would be taken into the escape and change the byte.
  const Row rows[] = {
      {{}, "[]"},
      {{{"div", E::Css}}, R"([{"engine":"css","body":"div"}])"},
      {{{"div", E::Css}, {"\"x\"", E::HasText}, {"-1", E::Nth}},
       R"([{"engine":"css","body":"div"},{"engine":"has-text","body":"\"x\""},{"engine":"nth","body":"-1"}])"},
      // Quote, backslash, tab, LF, CR, ESC, backspace, DEL, U+0085; slash and non-ASCII as they are.
      {{{"a\"b\\c\td\ne\rf\x1bg\bh\x7fi\u0085j/k\u00e9\u00a0", E::Text}},
       R"([{"engine":"text","body":"a\"b\\c\td\ne\rf\u001bg\u0008h\u007fi\u0085j/k)"
       "\u00e9\u00a0"
       R"("}])"},
      {{{"x", E::InternalRole}}, R"([{"engine":"internal:role","body":"x"}])"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kestrune::serialize_selector_parts(r.parts), r.json);
  }
  // The parser's output feeds the writer unchanged.
  auto parts = parsed("text=\"a >> b\" >> internal:has=\"em\" >> nth=0");
  // Although the input says internal:has, the engine is written as has, and the quotes the parser
  // kept in the body come out escaped.
  EXPECT_EQ(kestrune::serialize_selector_parts(parts),
            R"([{"engine":"text","body":"\"a >> b\""},{"engine":"has","body":"\"em\""},)"
            R"({"engine":"nth","body":"0"}])");
}

TEST(SelOneExpression, StrictFlagAndErrors) {
  auto strict = kestrune::sel_one_expression("div >> nth=0", "window.__zq", true);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(*strict, R"(window.__zq.selOne([{"engine":"css","body":"div"},{"engine":"nth","body":"0"}],true))");
  auto loose = kestrune::sel_one_expression("[data-zq-eh=\"3\"]", "window.__zq", false);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(*loose, R"(window.__zq.selOne([{"engine":"css","body":"[data-zq-eh=\"3\"]"}],false))");
  // A selector with separators alone parses to no parts and still makes a valid call with an empty
  // list. Blank text, tested next, makes no call at all.
  auto empty_list = kestrune::sel_one_expression(">>", "window.__zq", false);
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_EQ(*empty_list, "window.__zq.selOne([],false)");
  auto bad = kestrune::sel_one_expression("  ", "window.__zq", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CoreError::invalid_selector("", "selector cannot be empty"));
}
