// The answers the interception task gives: route decisions and
// authentication challenges.
#include <gtest/gtest.h>

#include "backend/cdp/interception.hpp"
#include "network/http_client.hpp"

using namespace kestrune;

// An abort code matches its protocol reason whatever its letter case, as "aborted" and "TIMEDOUT"
// show, and an empty code falls back to "Failed".
TEST(CdpInterception, AnswerTexts) {
  const std::pair<const char*, const char*> reasons[] = {
      {"aborted", "Aborted"}, {"BlockedByClient", "BlockedByClient"}, {"TIMEDOUT", "TimedOut"},
      {"internetdisconnected", "InternetDisconnected"}, {"failed", "Failed"}, {"", "Failed"}};
  for (auto [code, reason] : reasons) EXPECT_EQ(abort_error_reason(code), reason) << code;
  EXPECT_EQ(http::route_reason_phrase(404), "Not Found");
  // 418 has no phrase of its own here, so the answer is the fallback "OK".
  EXPECT_EQ(http::route_reason_phrase(418), "OK");

  auto fulfil = [](HeaderList headers) {
    return route_answer("r1", RouteAction{RouteAction::Fulfill{204, std::move(headers), "text/plain", {}}}).params;
  };
  // The separate content type is added unless a header is spelled exactly "content-type".
  // "Content-Type" does not count, so both entries go out; the lower-case header below suppresses
  // the addition.
  EXPECT_EQ(fulfil({{"Content-Type", "a/b"}}),
            Json::parse(R"({"requestId":"r1","responseCode":204,"responsePhrase":"No Content","body":"",
              "responseHeaders":[{"name":"Content-Type","value":"a/b"},{"name":"content-type","value":"text/plain"}]})"));
  EXPECT_EQ(fulfil({{"content-type", "a/b"}})["responseHeaders"],
            Json::parse(R"([{"name":"content-type","value":"a/b"}])"));
  // Only the fields that are set reach the params. The body travels as base64: the bytes of "hi"
  // become "aGk=".
  EXPECT_EQ(route_answer("r2", RouteAction{RouteAction::Continue{.method = "PUT", .post_data = Bytes{'h', 'i'}}}).params,
            Json::parse(R"({"requestId":"r2","method":"PUT","postData":"aGk="})"));
  // A status outside 100 to 999 turns the fulfilment into a failed request, so the paused request
  // still gets an answer.
  for (std::int32_t status : {0, 99, 1000, -200}) {
    auto refused = route_answer("r3", RouteAction{RouteAction::Fulfill{status, {}, std::nullopt, {}}});
    EXPECT_EQ(refused.method, "Fetch.failRequest") << status;
    EXPECT_EQ(refused.params, Json::parse(R"({"requestId":"r3","errorReason":"Failed"})")) << status;
  }
  // Both ends of the range are accepted.
  for (std::int32_t status : {100, 999}) {
    EXPECT_EQ(route_answer("r4", RouteAction{RouteAction::Fulfill{status, {}, std::nullopt, {}}}).method,
              "Fetch.fulfillRequest") << status;
  }

  struct AuthCase {
    std::optional<std::string> origin;
    const char* url;
    bool again;
    const char* response;
  };
  const AuthCase auth[] = {
      {std::nullopt, "http://h:1/x", false, "ProvideCredentials"},
      {"HTTP://H:1", "http://h:1/x", false, "ProvideCredentials"},
      {"http://h", "http://h:80/x", false, "Default"},
      {"http://h", "no-scheme", false, "Default"},
      {std::nullopt, "no-scheme", false, "ProvideCredentials"},
      {std::nullopt, "http://h:1/x", true, "CancelAuth"},
  };
  for (const auto& a : auth) {
    auto r = auth_challenge_response(HttpCredentials{"u", "p", a.origin, std::nullopt}, a.url, a.again);
    EXPECT_EQ(r["response"], a.response) << a.url;
  }
  EXPECT_EQ(auth_challenge_response(std::nullopt, "http://h/", false), Json::parse(R"({"response":"CancelAuth"})"));
  EXPECT_EQ(url_origin("https://a.b:8/p?q#f"), "https://a.b:8");
  // An empty host gives no origin.
  EXPECT_EQ(url_origin("http://?x"), std::nullopt);
}
