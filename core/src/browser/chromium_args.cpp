#include "browser/chromium_args.hpp"

namespace kestrune {

std::vector<std::string> chromium_launch_args(bool headless, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(kChromiumFixedFlags.size() + 6 + args.size());
  for (auto flag : kChromiumFixedFlags) out.emplace_back(flag);
  out.emplace_back("--enable-unsafe-swiftshader");
  if (headless) {
    out.emplace_back("--headless");
    out.emplace_back("--hide-scrollbars");
    out.emplace_back("--mute-audio");
    // The page then reports a mouse as its pointer, hover support and a light color scheme.
    out.emplace_back(
        "--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,"
        "availablePointerTypes=4,preferredColorScheme=1");
  }
  out.emplace_back("--no-sandbox");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace kestrune
