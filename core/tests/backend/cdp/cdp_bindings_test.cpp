// Payloads of exposed-function calls and the answers sent back to the page.
#include <gtest/gtest.h>

#include "backend/cdp/bindings.hpp"

using namespace kestrune;

TEST(CdpBindings, Payloads) {
  auto call = parse_binding_payload(R"({"name":"f","seq":3,"args":[1,"a"]})");
  EXPECT_EQ(call.name, "f");
  EXPECT_EQ(call.seq, 3);
  EXPECT_EQ(Json(call.args), Json::parse(R"([1,"a"])"));
  for (const char* bad : {"not json", "[1]", R"({"name":5,"seq":-1,"args":{}})"}) {
    auto c = parse_binding_payload(bad);
    EXPECT_EQ(c.name, "") << bad;
    EXPECT_EQ(c.seq, 0) << bad;
    EXPECT_TRUE(c.args.empty()) << bad;
  }
  EXPECT_EQ(binding_resolve_expression(2, "it's"), R"(globalThis.__zq_bc.resolve(2, "it's"))");
  EXPECT_EQ(binding_reject_expression(4, "a'\"b\u2028"),
            R"(globalThis.__zq_bc.reject(4, "Function not found: a'\"b\u2028"))");
  // An answer settles with its value, undefined, or a rejection carrying its message.
  EXPECT_EQ(binding_answer_expression(5, BindingAnswer(Json::array({1}))), "globalThis.__zq_bc.resolve(5, [1])");
  EXPECT_EQ(binding_answer_expression(6, BindingAnswer::undefined()), "globalThis.__zq_bc.resolve(6, undefined)");
  EXPECT_EQ(binding_answer_expression(7, BindingAnswer::failure("no \"way\"")),
            R"(globalThis.__zq_bc.reject(7, "no \"way\""))");
}

// A page may send any payload itself: arguments nested deeper than the library
// reads make a refused call (its name and number kept for the answer), never a
// crash; up to the limit they are read.
TEST(CdpBindings, DeepPayloadsAreRefusedCalls) {
  struct Row {
    std::size_t levels;
    bool read;
  };
  const Row rows[] = {{1000, true}, {1001, false}, {150000, false}, {1000000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.levels);
    const std::string arg = std::string(row.levels, '[') + "1" + std::string(row.levels, ']');
    auto call = parse_binding_payload(R"({"name":"f","seq":9,"args":[)" + arg + "]}");
    EXPECT_EQ(call.name, "f");
    EXPECT_EQ(call.seq, 9);
    if (row.read) {
      EXPECT_FALSE(call.error);
      EXPECT_EQ(call.args.size(), 1u);
    } else {
      EXPECT_EQ(call.error, "Value nested deeper than 1000 levels cannot be represented as JSON");
      EXPECT_TRUE(call.args.empty());
    }
  }
}
