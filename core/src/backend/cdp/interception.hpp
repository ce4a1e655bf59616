#pragma once
// Request interception of a CDP page through the Fetch domain: routes answer
// paused requests, the page's HTTP credentials answer authentication
// challenges.
#include <optional>
#include <string>
#include <string_view>

#include "backend/cdp/page.hpp"
#include "error.hpp"
#include "network/route.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Turns the Fetch domain on for the page (with auth handling when the page has
// credentials) and makes sure the page's interception task runs. Already on:
// with credentials the domain is re-enabled with auth handling, otherwise
// nothing is sent.
rt::Task<Result<void>> enable_interception(const CdpPage& page);

// Adds a route to the page's table and turns interception on.
rt::Task<Result<void>> add_route(const CdpPage& page, RouteEntry entry);

// The scheme, "://" and authority of a URL as written; none without "://" or
// with an empty authority.
std::optional<std::string> url_origin(std::string_view url);

// `errorReason` of an abort error code (matched in lower case); "Failed" for
// codes outside the table.
std::string_view abort_error_reason(std::string_view error_code);

// The command answering a paused request with a route's decision. A fulfil
// whose status has not three digits fails the request ("Failed").
struct FetchAnswer {
  std::string method;
  Json params;
};
FetchAnswer route_answer(const std::string& request_id, const RouteAction& action);

// `authChallengeResponse` of a challenge for `url`. A request that already got
// the credentials and is challenged again is cancelled.
Json auth_challenge_response(const std::optional<HttpCredentials>& credentials, std::string_view url,
                             bool already_answered);

}  // namespace kestrune
