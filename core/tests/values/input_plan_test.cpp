/*
 * Checks how a pointer move is divided into eased points and how text to type is divided into key
 * tokens. Both tests compare whole result lists, so a missing or extra item fails too.
 */
#include <gtest/gtest.h>

#include "values/input_plan.hpp"

using kestrune::MovePoint;
using kestrune::smooth_move_fractions;
using kestrune::smooth_move_points;
using kestrune::typing_tokens;

// The fractions follow 3t² - 2t³ with t = i / steps: for i = 1 of 4 that is 0.1875 - 0.03125 =
// 0.15625. Zero steps still give both ends.
TEST(InputPlan, SmoothMoveFractions) {
  struct Row {
    std::uint32_t steps;
    std::vector<double> fractions;
  };
  const Row rows[] = {
      {0, {0, 1}},
      {1, {0, 1}},
      {2, {0, 0.5, 1}},
      {4, {0, 0.15625, 0.5, 0.84375, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.steps);
    // Exact comparison works here because these fractions have exact binary forms.
    EXPECT_EQ(smooth_move_fractions(r.steps), r.fractions);
  }
  // The move is +100 in x and -40 in y, so the second point is 10 + 15.625 and 20 - 6.25.
  auto points = smooth_move_points({10, 20}, {110, -20}, 4);
  const std::vector<MovePoint> expected = {{10, 20}, {25.625, 13.75}, {60, 0}, {94.375, -13.75}, {110, -20}};
  EXPECT_EQ(points, expected);
}

// With named set, a closed brace pair yields its inner text as one token, even when empty, and a
// doubled opening brace yields one literal brace. A brace that is not closed is typed as it
// stands, and so is the text after it.
TEST(InputPlan, TypingTokens) {
  using V = std::vector<std::string>;
  struct Row {
    const char* text;
    bool named;
    V tokens;
  };
  const Row rows[] = {
      {"a{Enter}b", true, {"a", "Enter", "b"}},
      {"{{x", true, {"{", "x"}},
      {"x{", true, {"x", "{"}},
      {"{ab", true, {"{", "a", "b"}},
      {"{}", true, {""}},
      {"a}b", true, {"a", "}", "b"}},
      {"{Shift+Tab}", true, {"Shift+Tab"}},
      {"{a{b}", true, {"a{b"}},
      {"{Enter}", false, {"{", "E", "n", "t", "e", "r", "}"}},
      {"1+1", false, {"1", "+", "1"}},
      {"1+1", true, {"1", "+", "1"}},
      {"é€😀", false, {"é", "€", "😀"}},
      {"", true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(typing_tokens(r.text, r.named), r.tokens);
  }
  // Bytes that are not UTF-8 become U+FFFD characters.
  EXPECT_EQ(typing_tokens("a\xff", false), (V{"a", "\uFFFD"}));
}
