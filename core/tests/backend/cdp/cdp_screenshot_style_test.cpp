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

TEST(ScreenshotStyle, MaskScript) {
  EXPECT_EQ(screenshot_mask_script({.mask_color = "red"}), std::nullopt);

  const std::string body =
      "; const tag = '__zq_mask_' + Math.random().toString(36).slice(2);"
      " window.__zq_mask_tag = tag;"
      " for (const selector of selectors) { try {"
      " for (const element of document.querySelectorAll(selector)) {"
      " const rect = element.getBoundingClientRect();"
      " const box = document.createElement('div');"
      " box.className = tag;"
      " const s = box.style;"
      " s.setProperty('all', 'initial');"
      " s.setProperty('position', 'fixed');"
      " s.setProperty('left', rect.left + 'px');"
      " s.setProperty('top', rect.top + 'px');"
      " s.setProperty('width', rect.width + 'px');"
      " s.setProperty('height', rect.height + 'px');"
      " s.setProperty('background', color);"
      " s.setProperty('z-index', '2147483647');"
      " s.setProperty('pointer-events', 'none');"
      " document.body.appendChild(box); } } catch (e) {} } })()";
  EXPECT_EQ(screenshot_mask_script({.mask = {"#a", "internal:role=button[name=\"x\"]"}}),
            "(() => { const selectors = [\"#a\",\"internal:role=button[name=\\\"x\\\"]\"]; "
            "const color = \"#FF00FF\"" +
                body);
  EXPECT_EQ(screenshot_mask_script({.mask = {".b"}, .mask_color = ""}),
            "(() => { const selectors = [\".b\"]; const color = \"\"" + body);
  EXPECT_EQ(screenshot_mask_script({.mask = {".b"}, .mask_color = "'); alert(1); ('"}),
            "(() => { const selectors = [\".b\"]; const color = \"'); alert(1); ('\"" + body);
}
