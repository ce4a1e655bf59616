// Code generators: every action kind in each language, the escapes of each
// target, the language choice and the JSON form actions arrive in.
#include <gtest/gtest.h>

#include "recording/codegen.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;

// Apart from Navigate, each action carries a raw selector followed by a locator expression. Click
// and Uncheck have locators that say something different from their selectors, so the expected
// outputs below show which of the two a generator used. Their order here is the order of the
// expected lines.
const std::vector<Action> kEveryKind = {
    {Action::Navigate{"http://h/next"}},
    {Action::Click{"internal:role=button[name=\"Save\"i]", "getByRole('button', { name: 'Save' })"}},
    {Action::Dblclick{"#d", "locator('#d')"}},
    {Action::Fill{"#i", "locator('#i')", "typed"}},
    {Action::Press{"#i", "locator('#i')", "Shift+Enter"}},
    {Action::Select{"#s", "locator('#s')", "b"}},
    {Action::Check{"#c", "locator('#c')"}},
    {Action::Uncheck{"#c", "locator('#c').first()"}},
};

// Assembles a whole recording as header, actions, footer. The start URL goes in through the
// header, so it appears as the first navigation without being an action in the list.
std::string record(const CodeGenerator& g, const std::vector<Action>& actions) {
  std::string out = g.header("http://h/start");
  for (const auto& a : actions) out += g.action(a);
  return out + g.footer();
}

TEST(CodeGenerators, EveryKindInEachLanguage) {
  // Rust output is built from the selector, so the role selector appears with its quotes escaped
  // and the ".first()" of the Uncheck locator is absent.
  EXPECT_EQ(record(RustGenerator(), kEveryKind),
            "use kestrune::prelude::*;\n\n#[lumotest]\nasync fn recorded_test(page: Page) {\n"
            "  page.goto(\"http://h/start\").await?;\n"
            "  page.goto(\"http://h/next\").await?;\n"
            "  page.locator(\"internal:role=button[name=\\\"Save\\\"i]\").click().await?;\n"
            "  page.locator(\"#d\").dblclick().await?;\n"
            "  page.locator(\"#i\").fill(\"typed\").await?;\n"
            "  page.locator(\"#i\").press(\"Shift+Enter\").await?;\n"
            "  page.locator(\"#s\").select_option(\"b\").await?;\n"
            "  page.locator(\"#c\").check().await?;\n"
            "  page.locator(\"#c\").uncheck().await?;\n"
            "}\n");
  // JavaScript output uses the locator expression, hence getByRole and ".first()" here. The script
  // takes an existing `page` if there is one; otherwise it launches a browser, and only then is
  // there one to close at the end.
  EXPECT_EQ(record(JsGenerator(), kEveryKind),
            "// Recorded with `kestrune codegen`.\n"
            "// Run standalone: `kestrune run <file>`.\n"
            "// Replay on a live session: the MCP `run_script` tool (reuses `page`).\n"
            "const __browser = typeof page !== 'undefined' ? null : await chromium().launch();\n"
            "const __page = typeof page !== 'undefined' ? page : await __browser.newPage();\n"
            "await __page.goto('http://h/start');\n"
            "await __page.goto('http://h/next');\n"
            "await __page.getByRole('button', { name: 'Save' }).click();\n"
            "await __page.locator('#d').dblclick();\n"
            "await __page.locator('#i').fill('typed');\n"
            "await __page.locator('#i').press('Shift+Enter');\n"
            "await __page.locator('#s').selectOption('b');\n"
            "await __page.locator('#c').check();\n"
            "await __page.locator('#c').first().uncheck();\n"
            "if (__browser) await __browser.close();\n");
  // The start URL becomes the Given step, the recorded navigation a When step and the other kinds
  // And steps. Like Rust, this target prints selectors.
  EXPECT_EQ(record(GherkinGenerator(), kEveryKind),
            "Feature: Recorded test\n\n  Scenario: User interaction recording\n"
            "    Given I navigate to \"http://h/start\"\n"
            "    When I navigate to \"http://h/next\"\n"
            "    And I click \"internal:role=button[name=\\\"Save\\\"i]\"\n"
            "    And I double click \"#d\"\n"
            "    And I fill \"#i\" with \"typed\"\n"
            "    And I press \"Shift+Enter\" on \"#i\"\n"
            "    And I select \"b\" from \"#s\"\n"
            "    And I check \"#c\"\n"
            "    And I uncheck \"#c\"\n");
  // A feature without actions is its header alone.
  EXPECT_EQ(record(GherkinGenerator(), {}),
            "Feature: Recorded test\n\n  Scenario: User interaction recording\n    Given I navigate to \"http://h/start\"\n");
}

TEST(CodeGenerators, EscapesKeepEveryActionOnOneLine) {
  // Holds a backslash, both quote kinds, a newline, a carriage return, U+2028 as its three UTF-8
  // bytes, and control character 1, so one string shows where the three targets differ.
  const std::string tricky = "a\\b\"c'd\ne\rf\xE2\x80\xA8g\x01";
  EXPECT_EQ(rust_string_escape(tricky), "a\\\\b\\\"c'd\\ne\\rf\xE2\x80\xA8g\\u{1}");
  // The output sits in single quotes, so only that quote is escaped. U+2028 is written as an
  // escape too, while Rust and Gherkin pass its bytes through.
  EXPECT_EQ(js_string_escape(tricky), "a\\\\b\"c\\'d\\ne\\rf\\u2028g\\x01");
  EXPECT_EQ(gherkin_value_escape(tricky), "a\\\\b\\\"c'd\\ne\\rf\xE2\x80\xA8g\x01");
  EXPECT_EQ(js_string_escape("'"), "\\'");
  EXPECT_EQ(JsGenerator().action({Action::Fill{"#i", "locator('#i')", ""}}), "await __page.locator('#i').fill('');\n");

  for (const auto& g : std::vector<std::shared_ptr<const CodeGenerator>>{
           std::make_shared<RustGenerator>(), std::make_shared<JsGenerator>(), std::make_shared<GherkinGenerator>()}) {
    // Line breaks are put in both the selector and the value, with U+2029 at the end, so a
    // generator has to escape whichever fields it prints.
    const std::string line = g->action({Action::Fill{"#a\nb", "locator('#a')", "x\ny\r\xE2\x80\xA9"}});
    // find gives the first newline, so being equal to the last index proves that the closing one
    // is the only one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }

  // A locator that is not a plain chain of locator calls falls back to the selector.
  struct Row {
    std::string locator;
    bool plain;
  };
  // Accepted arguments are quoted strings, numbers, regular expressions and flat option objects.
  // Refused are bare names, template strings, concatenation, nested objects, raw line breaks even
  // between calls, unclosed strings, calls such as click or evaluate, and text after the chain. In
  // "/a//" the second slash ends the expression, so the third is left over.
  const Row rows[] = {
      {"getByRole('button', { name: 'Save', exact: true })", true},
      {"getByText(/Sa\\/ve [a-z]/i).nth(-1)", true},
      {"locator('#a').filter({ hasText: \"x\" }).first().last()", true},
      {"getByTestId('id').getByLabel('L', { exact: false })", true},
      {"getByTitle(1.5)", true},
      {"locator('a').click(); process.exit(1)", false},
      {"locator('a'); process.exit(1)", false},
      {"locator(x)", false},
      {"locator(`a`)", false},
      {"locator('a' + b)", false},
      {"filter({ has: { nested: 1 } })", false},
      {"locator('a\nb')", false},
      {"locator('a')\n.first()", false},
      {"locator('a", false},
      {"getByText(/a//)", false},
      {"evaluate('x')", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_plain_locator_chain(r.locator), r.plain) << r.locator;
  // The locator would have put a second statement into the script. It is dropped whole and the
  // selector is wrapped in locator() instead, with its quote escaped.
  EXPECT_EQ(JsGenerator().action({Action::Click{"#it's", "locator('a').click(); process.exit(1)"}}),
            "await __page.locator('#it\\'s').click();\n");
}

TEST(CodeGenerators, LanguageChoice) {
  struct Row {
    std::optional<std::string> language;
    const char* first_line;
  };
  // Names are case-sensitive: "ts" selects JavaScript, while "TS" is unknown and gets Rust. No
  // language and an empty one fall back to Rust as well.
  const Row rows[] = {
      {std::nullopt, "use kestrune"}, {"rust", "use kestrune"},     {"Rust", "use kestrune"},
      {"TS", "use kestrune"},         {"ts", "// Recorded"},        {"typescript", "// Recorded"},
      {"js", "// Recorded"},          {"javascript", "// Recorded"}, {"gherkin", "Feature:"},
      {"feature", "Feature:"},        {"bdd", "Feature:"},          {"", "use kestrune"},
  };
  // rfind with position 0 can only match at the very start, so this is a prefix test on the
  // header.
  for (const auto& r : rows)
    EXPECT_EQ(code_generator_for(r.language)->header("u").rfind(r.first_line, 0), 0u) << r.language.value_or("none");
}

TEST(RecordedActions, JsonForm) {
  struct Row {
    std::string text;
    std::optional<Action> action;  // none: unreadable, `error` is in the text
    std::string error;
  };
  // Objects may have their keys in any order and carry unknown ones, but a repeated key is an
  // error. The array form is positional with the type first, and the type counts towards the
  // length: a click needs three entries, so two and four are both refused. After the value only
  // whitespace may follow.
  const Row rows[] = {
      {R"j({"selector":"#a","locator":"locator('#a')","type":"click"})j", Action{Action::Click{"#a", "locator('#a')"}}},
      {R"j({"type":"navigate","url":"http://x/","extra":5})j", Action{Action::Navigate{"http://x/"}}},
      {R"j(["press","#i","locator('#i')","Enter"])j", Action{Action::Press{"#i", "locator('#i')", "Enter"}}},
      {"{\"type\":\"check\",\"selector\":\"s\",\"locator\":\"l\"} \t\r\n", Action{Action::Check{"s", "l"}}},
      {R"j({"type":"fill","selector":"s","locator":"l"})j", std::nullopt, "missing field `value`"},
      {R"j({"selector":"s"})j", std::nullopt, "missing field `type`"},
      {R"j({"type":"hover","selector":"s"})j", std::nullopt, "unknown variant `hover`"},
      {R"j({"type":7})j", std::nullopt, "invalid type: integer `7`"},
      {R"j({"type":"click","selector":1,"locator":"l"})j", std::nullopt, "invalid type: integer `1`"},
      {R"j({"type":"click","type":"click","selector":"s","locator":"l"})j", std::nullopt, "duplicate field `type`"},
      {R"j(["click","s"])j", std::nullopt, "invalid length 2"},
      {R"j(["click","s","l","x"])j", std::nullopt, "invalid length 4"},
      {R"j({"type":"click","selector":"s","locator":"l"} x)j", std::nullopt, "trailing"},
  };
  for (const auto& r : rows) {
    auto action = read_action(r.text);
    if (r.action) {
      ASSERT_TRUE(action) << r.text << ": " << action.error().text();
      EXPECT_EQ(*action, *r.action) << r.text;
    } else {
      ASSERT_FALSE(action) << r.text;
      // Only a part of the message is compared, so the parser may add detail around it.
      EXPECT_NE(action.error().text().find(r.error), std::string::npos) << r.text << ": " << action.error().text();
    }
  }
}

}  // namespace KESTRUNE_TEST_FILE
