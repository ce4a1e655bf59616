/*
 * Checks two small parsers for reaching a browser. One cuts a byte stream into NUL-terminated
 * messages however the reads fall, and holds an unfinished tail until more bytes come. The other
 * builds a WebSocket address from a port line and a path line, and gives nothing while either is
 * missing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backend/cdp/framing.hpp"

using kestrune::NulFramer;

TEST(NulFramer, SplitsJoinsAndSkipsEmpty) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::size_t left;
  };
  // The s suffix keeps the embedded NULs: a plain literal would end at the first one when
  // converted to std::string.
  const Case cases[] = {
      {{"{\"id\":1,", "\"result\"", ":{}}\0"s}, {"{\"id\":1,\"result\":{}}"}, 0},  // split reply
      {{"a\0bb\0ccc\0"s}, {"a", "bb", "ccc"}, 0},                                 // several per read
      {{"a\0\0b\0"s}, {"a", "b"}, 0},                                             // double NUL
      {{"\0"s, "x"}, {}, 1},                                                      // tail waits
      {{"x", "y\0z"s, "\0"s}, {"xy", "z"}, 0},
  };
  for (const auto& c : cases) {
    NulFramer f;
    std::vector<std::string> got;
    for (const auto& r : c.reads) f.feed(r, [&](std::string_view m) { got.emplace_back(m); });
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(f.buffered(), c.left);
  }
}

TEST(DevToolsActivePort, Url) {
  using kestrune::devtools_active_port_url;
  EXPECT_EQ(devtools_active_port_url("9222\n/devtools/browser/abc"), "ws://127.0.0.1:9222/devtools/browser/abc");
  // Spaces and carriage returns around both lines are trimmed.
  EXPECT_EQ(devtools_active_port_url(" 9222 \r\n/devtools/browser/abc\r\n"), "ws://127.0.0.1:9222/devtools/browser/abc");
  EXPECT_EQ(devtools_active_port_url("9222\n"), std::nullopt);  // path not written yet
  EXPECT_EQ(devtools_active_port_url("9222"), std::nullopt);
  EXPECT_EQ(devtools_active_port_url(""), std::nullopt);
}
