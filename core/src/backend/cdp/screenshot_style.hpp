#pragma once
// Page-side texts that prepare a page for a screenshot: the temporary style
// sheet (hidden caret, frozen animations, the caller's CSS) and the script that
// installs it. Masks are painted by the page layer, which resolves their locators.
#include <optional>
#include <string>
#include <string_view>

#include "values/capture.hpp"

namespace kestrune {

inline constexpr std::string_view kScreenshotStyleId = "__zq_screenshot_style__";

// The page-side script that undoes a screenshot's preparation.
inline constexpr std::string_view kRemoveScreenshotStyleScript =
    "document.getElementById('__zq_screenshot_style__')?.remove()";

struct ScreenshotStyleOptions {
  std::optional<std::string> animations;  // "disabled" / "allow"
  std::optional<std::string> caret;       // "hide" / "initial"
  std::optional<std::string> style;
};

// The preparation a screenshot's options ask for.
ScreenshotStyleOptions screenshot_style_options(const ScreenshotParams& params);

// The CSS of the temporary style sheet; empty when nothing is to be installed.
std::string screenshot_style_css(const ScreenshotStyleOptions& options);

// The script that installs `css` as a style element with id
// "__zq_screenshot_style__". The CSS is embedded as a JSON string literal, so no
// part of it is ever evaluated as script.
std::string screenshot_style_script(std::string_view css);

}  // namespace kestrune
