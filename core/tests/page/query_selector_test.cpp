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
  auto ok = read_matched_elements(json(R"([{"index":0,"tag":"li","text":"a"},{"index":1,"tag":"li","text":""}])"));
  ASSERT_TRUE(ok) << ok.error().text();
  const std::vector<MatchedElement> expected = {{0, "li", "a"}, {1, "li", ""}};
  EXPECT_EQ(*ok, expected);
  auto empty = read_matched_elements(json("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Bad {
    json reply;
    std::string text;
  };
  const Bad bad[] = {
      {json(R"({"error":"Unknown engine \"nope\""})"), "backend error: Unknown engine \"nope\""},
      {json(R"({"x":1})"), "backend error: Parse selector results: expected a list"},
      {json("not json"), "backend error: Parse selector results: invalid JSON"},
      {json(nullptr), "backend error: Parse selector results: reply is not a text"},
      {json(R"([{"index":0}])"), "backend error: Parse selector results: entry lacks index, tag or text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reply.dump());
    auto r = read_matched_elements(b.reply);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.text);
  }
  EXPECT_EQ(marked_match_expression(2), R"(window.__zq.selOne([{"engine":"css","body":"[data-zq-sel='2']"}]))");
}

}  // namespace
}  // namespace kestrune
