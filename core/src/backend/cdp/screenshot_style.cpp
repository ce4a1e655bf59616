#include "backend/cdp/screenshot_style.hpp"

#include <nlohmann/json.hpp>

namespace kestrune {
namespace {

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string screenshot_style_css(const ScreenshotStyleOptions& options) {
  std::string css;
  if (options.caret != "initial") css += "* { caret-color: transparent !important; }";
  if (options.animations == "disabled")
    css +=
        " *, *::before, *::after { animation-play-state: paused !important; transition: none "
        "!important; }";
  if (options.style) css += *options.style;
  return css;
}

std::string screenshot_style_script(std::string_view css) {
  std::string script = "(() => { const style = document.createElement('style'); style.id = '";
  script += kScreenshotStyleId;
  script += "'; style.textContent = ";
  script += json_string(css);
  script += "; (document.head || document.documentElement).appendChild(style); })()";
  return script;
}

std::optional<std::string> screenshot_mask_script(const ScreenshotStyleOptions& options) {
  if (options.mask.empty()) return std::nullopt;
  nlohmann::json selectors = nlohmann::json::array();
  for (const auto& s : options.mask) selectors.push_back(s);
  std::string script = "(() => { const selectors = ";
  script += selectors.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  script += "; const color = ";
  script += json_string(options.mask_color ? std::string_view(*options.mask_color) : kDefaultMaskColor);
  script +=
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
  return script;
}

ScreenshotStyleOptions screenshot_style_options(const ScreenshotParams& params) {
  ScreenshotStyleOptions options;
  if (params.animations == ScreenshotAnimations::Disabled) options.animations = "disabled";
  if (params.animations == ScreenshotAnimations::Allow) options.animations = "allow";
  if (params.caret == ScreenshotCaret::Hide) options.caret = "hide";
  if (params.caret == ScreenshotCaret::Initial) options.caret = "initial";
  options.style = params.style;
  options.mask = params.mask;
  options.mask_color = params.mask_color;
  return options;
}

}  // namespace kestrune
