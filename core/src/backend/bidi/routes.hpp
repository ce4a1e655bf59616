#pragma once
// The answers a Firefox page's route task gives to blocked requests, and the
// wait for the next one that the route and authentication tasks share.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/bidi/transport.hpp"
#include "network/page_gone.hpp"
#include "network/route.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// The command that releases a blocked request with a route's decision: a
// continue (its URL override is not carried here), a made-up response or a
// failure.
struct BidiRouteAnswer {
  std::string method;
  nlohmann::json params;
};
BidiRouteAnswer bidi_route_answer(const std::string& request_id, const RouteAction& action);

// Header pairs in the BiDi form, string values.
nlohmann::json bidi_header_list(const HeaderList& headers);

// The next event `method` whose request the browser holds at an intercept
// (`isBlocked`); none once `gone` is set or the connection ends.
rt::Task<std::optional<BidiEvent>> next_blocked_request(BidiEventReceiver& events, PageGone& gone,
                                                        std::string_view method);

}  // namespace kestrune
