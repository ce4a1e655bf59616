#pragma once
// The answers a Firefox page's route task gives to blocked requests.
#include <string>

#include <nlohmann/json.hpp>

#include "network/route.hpp"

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

}  // namespace kestrune
