// Texts nested far deeper than the reader's limit, as a page, a browser, a
// peer or a file may send them: each is refused with the limit's fault and
// nothing exhausts the stack. Built a second time under AddressSanitizer
// (json_asan_tests), which also sees a stack overflow as a fault.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "backend/json_scan.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string arrays(std::size_t levels) { return repeat("[", levels) + repeat("]", levels); }
std::string objects(std::size_t levels) { return repeat(R"({"a":)", levels) + "1" + repeat("}", levels); }

constexpr std::size_t kMillion = 1'000'000;

TEST(JsonDepth, ReaderStopsAtTheLimit) {
  EXPECT_EQ(json::kMaxDepth, 1000u);
  EXPECT_EQ(json::too_deep_text(), "Value nested deeper than 1000 levels cannot be represented as JSON");
  struct Row {
    const char* name;
    std::string text;
    bool read;  // false: refused at the depth limit
  };
  const Row rows[] = {
      {"arrays at the limit", arrays(json::kMaxDepth), true},
      {"objects at the limit", objects(json::kMaxDepth), true},
      {"one array more", arrays(json::kMaxDepth + 1), false},
      {"one object more", objects(json::kMaxDepth + 1), false},
      {"a million arrays", arrays(kMillion), false},
      {"a million arrays never closed", repeat("[", kMillion), false},
      {"a million objects", objects(kMillion), false},
      {"a million mixed levels", repeat(R"([{"a":)", kMillion / 2), false},
      {"a million levels inside a message",
       R"({"id":1,"result":{"value":)" + arrays(kMillion) + "}}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = json::parse(row.text, json::kOutside);
    if (!row.read) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(json::is_too_deep(v.error())) << v.error().text();
      EXPECT_EQ(v.error().description, "recursion limit exceeded");
      continue;
    }
    ASSERT_TRUE(v) << v.error().text();
    // A value within the limit can be copied, compared, written and dropped.
    const Json copy = *v;
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(json::write(copy), row.text);
  }
  // Readers of other texts keep their own, lower limit.
  auto lower = json::parse(arrays(json::kMaxDepth));
  ASSERT_FALSE(lower);
  EXPECT_TRUE(json::is_too_deep(lower.error()));
  // Other faults are not the depth limit's.
  auto other = json::parse("[1,", json::kOutside);
  ASSERT_FALSE(other);
  EXPECT_FALSE(json::is_too_deep(other.error()));
}

// A refused call is answered by the name and number read from the top level
// of its text alone.
TEST(JsonDepth, TopLevelMembersOfADeepText) {
  const std::string payload = R"({"name":"f","seq":7,"args":[)" + repeat("[", kMillion);
  auto name = json_scan::find_field(payload, "name");
  ASSERT_TRUE(name);
  EXPECT_EQ(json::parse(*name, {.max_depth = 1}), Json("f"));
  auto seq = json_scan::find_field(payload, "seq");
  ASSERT_TRUE(seq);
  EXPECT_EQ(json::parse(*seq, {.max_depth = 1}), Json(7));
  // The deep member itself is cut at the end of the text and not read.
  auto args = json_scan::find_field(payload, "args");
  ASSERT_TRUE(args);
  EXPECT_FALSE(json::parse(*args, {.max_depth = 1}));
}

}  // namespace KESTRUNE_TEST_FILE
