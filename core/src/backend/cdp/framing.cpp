/*
 * Builds the browser's WebSocket URL from its port file by taking the first two lines, trimming
 * both and joining them onto a loopback prefix.
 */
#include "backend/cdp/framing.hpp"

#include <vector>

namespace kestrune {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> devtools_active_port_url(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 2) {
    auto nl = text.find('\n');
    // The last line counts without a newline: "9222\n/a" gives both parts, while "9222\n" leaves
    // one line and yields nothing.
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  std::string url = "ws://127.0.0.1:";
  url += trim(lines[0]);
  url += trim(lines[1]);
  return url;
}

}  // namespace kestrune
