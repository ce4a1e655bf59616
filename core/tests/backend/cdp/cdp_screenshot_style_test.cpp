/*
 * Compares the screenshot CSS built from the options, and the script that carries it into a page,
 * with exact expected text. The CSS is joined from up to three pieces in a fixed order: caret
 * rule, frozen animations, then the caller's style. The script test takes its CSS directly, so the
 * two steps fail separately.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/cdp/screenshot_style.hpp"

using namespace kestrune;

namespace {
constexpr const char* kCaret = "* { caret-color: transparent !important; }";
constexpr const char* kFrozen =
    " *, *::before, *::after { animation-play-state: paused !important; transition: none "
    "!important; }";
}  // namespace

TEST(ScreenshotStyle, CssPieces) {
  struct Row {
    const char* name;
    ScreenshotStyleOptions options;
    std::string css;
  };
  // Just "initial" drops the caret rule; an unknown value such as "blink" still hides the caret.
  // The frozen piece keeps its leading space even when it comes first.
  const Row rows[] = {
      {"defaults", {}, kCaret},
      {"caret initial", {.caret = "initial"}, ""},
      {"caret hide", {.caret = "hide"}, kCaret},
      {"unknown caret", {.caret = "blink"}, kCaret},
      {"animations allow", {.animations = "allow"}, kCaret},
      {"animations disabled", {.animations = "disabled"}, std::string(kCaret) + kFrozen},
      {"all three",
       {.animations = "disabled", .caret = "initial", .style = "p{color:red}"},
       std::string(kFrozen) + "p{color:red}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(screenshot_style_css(r.options), r.css);
  }
  // The lengths guard the expected constants themselves against an accidental edit.
  EXPECT_EQ(std::string(kCaret).size(), 42u);
  EXPECT_EQ(std::string(kFrozen).size(), 97u);
}

TEST(ScreenshotStyle, StyleScriptCarriesCssAsStringLiteral) {
  // Backticks, backslashes, quotes and "${...}" reach the page as plain text.
  EXPECT_EQ(screenshot_style_script("a::after{content:\"`\\\\${alert(1)}'\"}\n"),
            "(() => { const style = document.createElement('style'); style.id = "
            "'__zq_screenshot_style__'; style.textContent = "
            "\"a::after{content:\\\"`\\\\\\\\${alert(1)}'\\\"}\\n\"; "
            "(document.head || document.documentElement).appendChild(style); })()");
}
