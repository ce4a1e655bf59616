/*
 * Pins the JavaScript text built from strings, functions and files. escape_js_string is checked
 * alone; evaluation_script is then driven through its three sources: a function is called with a
 * JSON argument, a text passes through as it is, and a file is read from a scratch directory and
 * labelled with its path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "values/script_text.hpp"
#include "support/scratch_dir.hpp"

using kestrune::CoreError;
using kestrune::escape_js_string;
using kestrune::evaluation_script;
using kestrune::InitScriptSource;

// NUL comes out as \x00 because the shorter \0 followed by a digit would be read as an octal
// escape. NUL and then 1 give \x001, which is still two characters.
TEST(ScriptText, EscapeTable) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"'\n", "\\'\\n"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"tick`", "tick\\`"},
      {"\t\r", "\\t\\r"},
      {std::string("\0", 1) + "1", "\\x001"},  // NUL before a digit stays NUL
      {std::string("a\0b", 3), "a\\x00b"},
      {"\u2028", "\\u2028"},
      {"x\u2029y", "x\\u2029y"},
      {"${x}", "${x}"},
      {"\b\v", "\b\v"},
      {"é€😀", "é€😀"},
      {"</script>", "</script>"},
      {std::string("\xff'"), std::string("\xff\\'")},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(escape_js_string(r.in), r.out);
  }
}

TEST(ScriptText, EvaluationScriptForms) {
  using nlohmann::json;
  struct Row {
    InitScriptSource source;
    std::optional<json> arg;
    std::string out;
  };
  // No argument becomes undefined, while JSON null stays null. The third argument is an object
  // because both of its pairs start with a string; its keys are written sorted, so b comes after
  // a.
  const Row rows[] = {
      {{InitScriptSource::Function{"x => x + 1"}}, json(1), "(x => x + 1)(1)"},
      {{InitScriptSource::Function{"() => 0"}}, std::nullopt, "(() => 0)(undefined)"},
      {{InitScriptSource::Function{" f "}}, json{{"b", 1}, {"a", {1, "two"}}}, "( f )({\"a\":[1,\"two\"],\"b\":1})"},
      {{InitScriptSource::Function{"f"}}, json(nullptr), "(f)(null)"},
      {{InitScriptSource::Text{"window.x = 1;"}}, std::nullopt, "window.x = 1;"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    auto s = evaluation_script(r.source, r.arg);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, r.out);
  }
  // A text or a file with any argument, null included, is refused.
  const InitScriptSource refused[] = {{InitScriptSource::Text{"x"}}, {InitScriptSource::Path{"/nonexistent"}}};
  for (const auto& src : refused) {
    for (const json& arg : {json(nullptr), json(1)}) {
      // The path does not exist, yet the error is InvalidArgument and not Io: the argument is
      // refused before a failed read can be reported.
      auto s = evaluation_script(src, arg);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is<CoreError::InvalidArgument>());
      EXPECT_EQ(s.error().text(), "invalid argument \"arg\": Cannot evaluate a string with arguments");
    }
  }
}

TEST(ScriptText, InitScriptFromFile) {
  test_support::ScratchDir dir;
  // A path whose name holds every line terminator cannot end the comment.
  const auto path = dir.dir() / "in\nit\r\u2028x\u2029.js";
  {
    // The inner block closes the stream, so the bytes are written out before evaluation_script
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "window.fromFile = 'é';";
  }
  auto s = evaluation_script({InitScriptSource::Path{path}}, std::nullopt);
  ASSERT_TRUE(s) << s.error().text();
  // The terminators are dropped, not escaped: in, it, x and .js join to initx.js.
  const std::string expected_path = (dir.dir() / "initx.js").string();
  EXPECT_EQ(*s, "window.fromFile = 'é';\n//# sourceURL=" + expected_path);
  EXPECT_EQ(s->find('\r'), std::string::npos);

  auto missing = evaluation_script({InitScriptSource::Path{dir.dir() / "missing.js"}}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CoreError::Io>());
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();

  const auto bad = dir.dir() / "bad.js";
  {
    std::ofstream out(bad, std::ios::binary);
    // The byte 0xff occurs in no UTF-8 text, so a readable file with bad bytes fails with the same
    // Io kind as a missing one.
    out << "x\xff";
  }
  auto invalid = evaluation_script({InitScriptSource::Path{bad}}, std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is<CoreError::Io>());
}
