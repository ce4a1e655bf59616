#pragma once
// Turning the ways of reaching a running Chromium into its browser-level
// WebSocket URL: a caller's endpoint (a ws:// URL, or an http:// address whose
// /json/version names the URL) or a Chrome channel's DevToolsActivePort file.
#include <chrono>
#include <optional>
#include <string>

#include "backend/websocket.hpp"
#include "error.hpp"
#include "install/discovery_env.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// host[:port] of an http:// endpoint, checked before it reaches a request.
struct EndpointAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // decimal, "80" when not given
};
// None unless the text is exactly a host name, an IPv4 address or a bracketed
// IPv6 address, optionally followed by ":" and a port of 0 to 65535.
std::optional<EndpointAddress> parse_endpoint_address(std::string_view text);

// The /json/version exchange gives up after this long.
inline constexpr std::chrono::milliseconds kEndpointDeadline{30000};

// `headers` (checked by the caller: no CR, LF or NUL) join the /json/version request.
rt::Task<Result<std::string>> resolve_endpoint(std::string endpoint, WsHeaders headers = {});

// The WebSocket URL of a running Chrome of `channel` ("stable", "chrome",
// "beta", "dev", "canary"), read from the DevToolsActivePort file of
// `profile`, or of the channel's profile under ~/.config.
Result<std::string> resolve_running(const std::string& channel, const std::optional<std::string>& profile,
                                    const DiscoveryEnv& env = DiscoveryEnv::system());

// A backend's message as an error: "unsupported:<rest>" is the Unsupported
// kind with the rest trimmed, anything else the Backend kind unchanged.
CoreError error_from_backend_message(std::string message);

}  // namespace kestrune
