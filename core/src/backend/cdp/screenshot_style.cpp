/*
 * Turns screenshot parameters into option strings, those into CSS, and the CSS into a script that
 * adds it to the page as a style element.
 */
#include "backend/cdp/screenshot_style.hpp"

#include <nlohmann/json.hpp>

namespace kestrune {
namespace {

std::string json_string(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string screenshot_style_css(const ScreenshotStyleOptions& options) {
  std::string css;
  // An unset caret also hides it, so the result is empty only with "initial", animations not
  // "disabled" and no text in `style`.
  if (options.caret != "initial") css += "* { caret-color: transparent !important; }";
  if (options.animations == "disabled")
    css +=
        " *, *::before, *::after { animation-play-state: paused !important; transition: none "
        "!important; }";
  // Placed last, so the caller's rules win over the ones above at equal importance and
  // specificity.
  if (options.style) css += *options.style;
  return css;
}

std::string screenshot_style_script(std::string_view css) {
  // The function wrapper keeps `style` out of the page's global scope.
  std::string script = "(() => { const style = document.createElement('style'); style.id = '";
  script += kScreenshotStyleId;
  script += "'; style.textContent = ";
  script += json_string(css);
  script += "; (document.head || document.documentElement).appendChild(style); })()";
  return script;
}

ScreenshotStyleOptions screenshot_style_options(const ScreenshotParams& params) {
  ScreenshotStyleOptions options;
  if (params.animations == ScreenshotAnimations::Disabled) options.animations = "disabled";
  if (params.animations == ScreenshotAnimations::Allow) options.animations = "allow";
  if (params.caret == ScreenshotCaret::Hide) options.caret = "hide";
  if (params.caret == ScreenshotCaret::Initial) options.caret = "initial";
  options.style = params.style;
  return options;
}

}  // namespace kestrune
