// The values that the page-side engine writes (core/engine/test/value_table.json,
// checked against the engine in node/test/engine_values.test.js) read with the
// core's reader and write back as the table says.
#include "values/serialized_value.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using kestrune::Json;
using kestrune::SerializedValue;

Json load_table() {
  const std::string path = std::string(KESTRUNE_TEST_DIR) + "/../engine/test/value_table.json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto table = kestrune::json::parse(text.str());
  EXPECT_TRUE(table.has_value()) << path;
  return table ? (*table)["cases"] : Json::array();
}

std::string rewrite(const std::string& wire) {
  auto json = kestrune::json::parse(wire, {.max_depth = kestrune::kSerializedJsonDepth});
  if (!json) return "parse failed: " + json.error().text();
  auto value = SerializedValue::from_json_value(*json);
  if (!value) return "read failed: " + value.error().text();
  return value->serialize();
}

TEST(EngineValues, PageWrittenValuesReadBackAndWriteAsTheTableSays) {
  const Json cases = load_table();
  ASSERT_GT(cases.size(), 30u);
  for (const Json& c : cases) {
    const std::string name = c["name"].get<std::string>();
    const std::string cpp = c["cpp"].get<std::string>();
    EXPECT_EQ(rewrite(c["wire"].get<std::string>()), cpp) << name;
    // What the core writes reads back to itself.
    EXPECT_EQ(rewrite(cpp), cpp) << name;
    // What the page writes after reading the core's text reads as the table says.
    if (c.contains("back")) {
      const std::string cpp_back = c.contains("cppBack") ? c["cppBack"].get<std::string>() : cpp;
      EXPECT_EQ(rewrite(c["back"].get<std::string>()), cpp_back) << name;
    }
  }
}

}  // namespace
