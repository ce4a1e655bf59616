/*
 * Checks how replies in JSON become typed results, and the wording of the fault when they do not
 * fit. One table drives several reader types through the fault helper, which reduces a read to its
 * error text, empty on success. A second test looks at the members of replies that do read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/cdp/browser.hpp"
#include "backend/webkit/replies.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;

// The reader's fault text for a reply, or "" when it reads.
template <class R>
std::string fault(const char* text) {
  auto read = R::from_json(Json::parse(text));
  return read ? std::string() : read.error().text();
}

TEST(ReplyReaders, FaultsNameTheExpectedShape) {
  struct Case {
    const char* reader;
    // A common signature lets the fault instantiations for different result types sit in one
    // table.
    std::function<std::string(const char*)> read;
    const char* reply;
    const char* expected;
  };
  // The cases separate a wrong outer type, a missing required field and a field of the wrong type.
  // NavigateResult reads even from {}, since both its members are optional, while the other two
  // need their id. Unknown members such as "other" and "more" are ignored.
  const Case cases[] = {
      {"CreateContextResult", fault<CreateContextResult>, R"([])",
       "invalid type: sequence, expected struct CreateContextResult"},
      {"CreateContextResult", fault<CreateContextResult>, R"({})", "missing field `browserContextId`"},
      {"CreatePageResult", fault<CreatePageResult>, R"("page")",
       "invalid type: string \"page\", expected struct CreatePageResult"},
      {"CreatePageResult", fault<CreatePageResult>, R"(null)", "invalid type: null, expected struct CreatePageResult"},
      {"CreatePageResult", fault<CreatePageResult>, R"({})", "missing field `pageProxyId`"},
      {"CreatePageResult", fault<CreatePageResult>, R"({"pageProxyId":7})",
       "invalid type: integer `7`, expected a string"},
      {"CreatePageResult", fault<CreatePageResult>, R"({"pageProxyId":"P1","other":1})", ""},
      {"NavigateResult", fault<NavigateResult>, R"(true)",
       "invalid type: boolean `true`, expected struct NavigateResult"},
      {"NavigateResult", fault<NavigateResult>, R"({"loaderId":2.5})",
       "invalid type: floating point `2.5`, expected a string"},
      {"NavigateResult", fault<NavigateResult>, R"({})", ""},
      {"NavigateResult", fault<NavigateResult>, R"({"loaderId":null,"errorText":"x","more":[]})", ""},
  };
  // An expected "" means the reply has to read without a fault.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.reply), c.expected) << c.reader << " " << c.reply;
}

// An optional member tells empty from absent: errorText "" is kept as a present, empty string,
// while a null loaderId and a left-out errorText both read as no value.
TEST(ReplyReaders, NavigateResultMembers) {
  auto both = NavigateResult::from_json(Json::parse(R"({"loaderId":"L1","errorText":""})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->loaderId, "L1");
  EXPECT_EQ(both->errorText, "");
  auto none = NavigateResult::from_json(Json::parse(R"({"loaderId":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->loaderId);
  EXPECT_FALSE(none->errorText);
  auto page = CreatePageResult::from_json(Json::parse(R"({"pageProxyId":"P1"})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->pageProxyId, "P1");
}

}  // namespace KESTRUNE_TEST_FILE
