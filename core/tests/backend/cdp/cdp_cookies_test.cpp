// Cookie records of CDP replies and the parameters of setting one.
#include <gtest/gtest.h>

#include <limits>

#include "backend/cdp/cookies.hpp"

using namespace kestrune;

TEST(CdpCookies, RecordsOfReplies) {
  struct Case {
    const char* reply;
    CookieData expected;
  };
  // Fields of the wrong type or spelling leave the defaults in place: "lax" in lower case, "soon"
  // as a number and 1 as a boolean are all dropped without failing the record. A reply that is not
  // an object, such as [1,2], gives a default cookie.
  const Case cases[] = {
      {R"({"name":"a","value":"b","domain":"d","path":"/p","secure":true,"httpOnly":false,"expires":-1,"sameSite":"Lax"})",
       {"a", "b", "d", "/p", true, false, -1.0, SameSite::Lax, std::nullopt}},
      {R"({"name":"a","sameSite":"lax","expires":"soon","secure":1})", {.name = "a"}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_from_cdp(Json::parse(c.reply)), c.expected) << c.reply;

  EXPECT_EQ(set_cookie_params(CookieData{.name = "n", .value = "v", .url = "http://h/"}),
            Json::parse(R"({"name":"n","value":"v","url":"http://h/","secure":false,"httpOnly":false})"));
  // JSON has no infinity, so an infinite expiry goes out as null. An empty value is still sent,
  // while an unset url is left out.
  EXPECT_EQ(set_cookie_params(CookieData{.name = "n", .domain = "h", .path = "/", .expires = std::numeric_limits<double>::infinity(),
                                         .same_site = SameSite::None}),
            Json::parse(R"({"name":"n","value":"","domain":"h","path":"/","secure":false,"httpOnly":false,
                            "expires":null,"sameSite":"None"})"));
}
