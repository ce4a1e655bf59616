#pragma once
// Incoming NUL-ended messages of the remote-debugging pipe, and the port file
// a browser writes once its debugging endpoint listens.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Collects bytes as they are read and hands out each complete message
// (without its NUL); empty messages are skipped. Bytes after the last NUL wait
// for the next read. Bytes already searched are not searched again.
class NulFramer {
 public:
  NulFramer() { buf_.reserve(65536); }

  template <class F>
  void feed(std::string_view bytes, F&& on_message) {
    std::size_t search_from = buf_.size();
    buf_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      std::size_t nul = buf_.find('\0', search_from);
      if (nul == std::string::npos) break;
      if (nul > start) on_message(std::string_view(buf_).substr(start, nul - start));
      start = nul + 1;
      search_from = start;
    }
    if (start > 0) buf_.erase(0, start);
  }

  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// The WebSocket URL from the text of a DevToolsActivePort file: the port on
// its first line and the path on its second, each stripped of white space.
// Nothing while the file holds fewer than two lines.
std::optional<std::string> devtools_active_port_url(std::string_view text);

}  // namespace kestrune
