#pragma once
// Page-side texts that prepare a page for a screenshot: the temporary style
// sheet (hidden caret, frozen animations, the caller's CSS), the script that
// installs it, and the script that paints opaque boxes over masked elements.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/capture.hpp"

namespace kestrune {

inline constexpr std::string_view kScreenshotStyleId = "__zq_screenshot_style__";
inline constexpr std::string_view kDefaultMaskColor = "#FF00FF";

// Page-side scripts that undo a screenshot's preparation.
inline constexpr std::string_view kRemoveScreenshotStyleScript =
    "document.getElementById('__zq_screenshot_style__')?.remove()";
inline constexpr std::string_view kRemoveScreenshotMaskScript =
    "(function(){const t=window.__zq_mask_tag;if(!t)return;document.querySelectorAll('.'+t).forEach(n=>n.remove());"
    "delete window.__zq_mask_tag;})()";

struct ScreenshotStyleOptions {
  std::optional<std::string> animations;  // "disabled" / "allow"
  std::optional<std::string> caret;       // "hide" / "initial"
  std::optional<std::string> style;
  std::vector<std::string> mask;  // selector texts
  std::optional<std::string> mask_color;
};

// The preparation a screenshot's options ask for.
ScreenshotStyleOptions screenshot_style_options(const ScreenshotParams& params);

// The CSS of the temporary style sheet; empty when nothing is to be installed.
std::string screenshot_style_css(const ScreenshotStyleOptions& options);

// The script that installs `css` as a style element with id
// "__zq_screenshot_style__". The CSS is embedded as a JSON string literal, so no
// part of it is ever evaluated as script.
std::string screenshot_style_script(std::string_view css);

// The script that lays boxes of the mask colour over every element the mask
// selectors match; none when there is no mask.
std::optional<std::string> screenshot_mask_script(const ScreenshotStyleOptions& options);

}  // namespace kestrune
