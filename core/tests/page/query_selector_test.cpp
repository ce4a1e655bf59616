/*
 * Checks how the outcome of a selector query is read: which errors count as an empty result, and
 * how an engine's reply becomes matched elements or an error. The tables run row by row under
 * SCOPED_TRACE, so a failing row names itself. The last checks pin the script text that finds a
 * marked element and clears its marks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page/matched_elements.hpp"
#include "page/query_selector.hpp"

namespace kestrune {
namespace {

TEST(QuerySelector, WhichFailuresMeanNoMatch) {
  struct Row {
    CoreError error;
    bool nothing;
  };
  // Message text is matched without regard to case, as "NOT FOUND" shows. An invalid-selector
  // error counts as no match, but an evaluation error reporting a bad selector does not.
  const Row rows[] = {
      {CoreError::invalid_selector("x", "bad"), true},
      {CoreError::protocol("DOM.querySelector", "'div' not found"), true},
      {CoreError::backend("Element NOT FOUND"), true},
      {CoreError::evaluation("No Element Found here"), true},
      {CoreError::evaluation("SyntaxError: ':::' is not a valid selector"), false},
      {CoreError::target_closed(), false},
      {CoreError::timeout(30000, std::string("waiting for DOM.querySelector response")), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error.text());
    EXPECT_EQ(query_found_nothing(r.error), r.nothing);
  }
}

TEST(QuerySelector, MatchedElementReplies) {
  using nlohmann::json;
  // json() on a string literal makes a JSON string, so the list arrives as text still to be
  // parsed. Entries may be objects or [index, tag, text] arrays.
  auto ok = read_matched_elements(json(R"([{"index":0,"tag":"li","text":"a"},[1,"li",""]])"));
  ASSERT_TRUE(ok) << ok.error().text();
  const std::vector<MatchedElement> expected = {{0, "li", "a"}, {1, "li", ""}};
  EXPECT_EQ(*ok, expected);
  // No engine answer lists nothing.
  for (const json& nothing : {json("[]"), json(nullptr), json(3)}) {
    auto empty = read_matched_elements(nothing);
    ASSERT_TRUE(empty) << nothing.dump();
    EXPECT_TRUE(empty->empty());
  }

  struct Bad {
    json reply;
    std::string text;
  };
  const Bad bad[] = {
      {json(R"({"error":"boom"})"), "evaluation error: boom"},
      {json(R"({"error":"unknown selector engine \"nope\"","invalidSelector":true})"),
       R"(invalid selector "nope=x": unknown selector engine "nope")"},
      {json(R"({"x":1})"), "backend error: Parse selector results: expected a list"},
      {json("not json"), "backend error: Parse selector results: invalid JSON"},
      {json(R"([{"index":0}])"), "backend error: Parse selector results: entry lacks index, tag or text"},
      {json(R"([[0,"li"]])"), "backend error: Parse selector results: entry lacks index, tag or text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reply.dump());
    auto r = read_matched_elements(b.reply, "nope=x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.text);
  }
  // ~= matches one whole word of the attribute, so an element can carry the marks of several
  // queries.
  EXPECT_EQ(marked_match_expression("q7", 2),
            R"(window.__zq.selOne([{"engine":"css","body":"[data-zq-sel~='q7:2']"}]))");
  EXPECT_EQ(remove_marks_expression("q7"), "window.__zq.selUnmark('q7')");
  EXPECT_NE(next_mark_token(), next_mark_token());
}

}  // namespace
}  // namespace kestrune
