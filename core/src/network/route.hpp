#pragma once
// URL matchers shared by routes, request/response waits and URL waits, and the URL
// glob language they use.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "runtime/oneshot.hpp"

namespace re2 {
class RE2;
}

namespace kestrune {

using UrlPredicateFn = std::function<bool(std::string_view url)>;

// Which URLs something applies to. Copies share the compiled expression.
struct UrlMatcher {
  // Every URL (an empty glob).
  struct Any {
    bool operator==(const Any&) const = default;
  };
  // The whole URL must match the glob; `regex` is the compiled `glob_to_regex` text.
  struct Glob {
    std::string glob;
    std::shared_ptr<const re2::RE2> regex;
  };
  // The expression matches somewhere in the URL.
  struct Regex {
    std::shared_ptr<const re2::RE2> regex;
  };
  // A caller-supplied test; equal only to itself (same shared function).
  struct Predicate {
    std::shared_ptr<const UrlPredicateFn> test;
  };

  std::variant<Any, Glob, Regex, Predicate> value;

  bool matches(std::string_view url) const;
  // "" for any, the glob text, the pattern text, or "<predicate>".
  std::string description() const;
  // Globs by their text, expressions by their pattern, predicates by identity.
  bool operator==(const UrlMatcher& other) const;
};

// The regular-expression text of a URL glob, anchored at both ends. Never fails.
std::string glob_to_regex(std::string_view glob);

// An empty glob gives Any; otherwise the compiled glob. A glob whose expression does not
// compile fails with InvalidArgument "url".
Result<UrlMatcher> url_glob_matcher(std::string_view glob);

// The pattern of a JavaScript regular expression: flags i, m and s apply, g and u are
// accepted and ignored, anything else fails. The source is read in the engine's own syntax.
// Failures are InvalidArgument "url".
Result<std::shared_ptr<const re2::RE2>> compile_js_regex(std::string_view source, std::string_view flags);

// ---- Routes ---------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a route does with its request.
struct RouteAction {
  // Let the request go on, with the overrides given.
  struct Continue {
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::optional<HeaderList> headers;
    std::optional<Bytes> post_data;
  };
  // Answer it without reaching the server.
  struct Fulfill {
    std::int32_t status = 200;
    HeaderList headers;
    std::optional<std::string> content_type;
    Bytes body;
  };
  // Fail it with a network error code ("aborted", "timedout", ...).
  struct Abort {
    std::string error_code;
  };
  std::variant<Continue, Fulfill, Abort> value;
};

// One intercepted request handed to a route's handler. Copies share the reply
// slot: the first decision taken from any copy is the one that counts (later
// ones do nothing); once every copy is gone without a decision the request
// goes on unchanged.
class Route {
 public:
  struct Request {
    std::string request_id;
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::optional<std::string> post_data;
    std::string resource_type;
  };
  // A route and the receiving end of its decision.
  static std::pair<Route, rt::oneshot::Receiver<RouteAction>> create(Request request);

  const Request& request() const { return *request_; }

  // Lets the request go on; each override present replaces that part of it.
  void continue_request(RouteAction::Continue overrides = {}) const;
  // Answers the request without reaching the server.
  void fulfill(RouteAction::Fulfill response) const;
  // Fails the request with a network error code ("aborted", "blockedbyclient", ...).
  void abort(std::string error_code) const;
  // Sends the decision; false when one was already taken. A decision nobody
  // waits for any more (the page went) is dropped.
  bool decide(RouteAction action) const;
  // Whether a decision is still awaited: false once one was taken, or once
  // nobody waits for it any more (the page went).
  bool awaited() const;

 private:
  struct Slot;
  std::shared_ptr<const Request> request_;
  std::shared_ptr<Slot> slot_;
};

// Returns at once; the decision comes back through the route.
using RouteHandler = std::function<void(Route route)>;

struct RouteEntry {
  UrlMatcher matcher;
  std::shared_ptr<const RouteHandler> handler;
  // Uses left; none for a route without a limit.
  std::shared_ptr<std::atomic<std::int64_t>> remaining_uses;
  // 0 for the page's own route; otherwise the id of the context registration
  // it came from. A page's unroute never takes its context's routes, nor the
  // context's unroute the page's.
  std::uint64_t context_route = 0;
};

// Which entries of a page's table a removal takes: the page's own routes, or
// its context's (all of them, or those of one registration); with a matcher,
// only the entries whose matcher equals it.
struct RouteRemoval {
  bool context_routes = false;
  std::optional<UrlMatcher> matcher;
  std::optional<std::uint64_t> context_route;

  static RouteRemoval page_routes(std::optional<UrlMatcher> matcher) { return RouteRemoval{false, std::move(matcher), {}}; }
  static RouteRemoval context_matching(UrlMatcher matcher) { return RouteRemoval{true, std::move(matcher), {}}; }
  static RouteRemoval context_registration(std::uint64_t id) { return RouteRemoval{true, std::nullopt, id}; }

  bool takes(const RouteEntry& entry) const;
};

// Erases the entries the removal takes, keeping the order of the rest.
void remove_routes(std::vector<RouteEntry>& table, const RouteRemoval& removal);

// The handler of the first entry with uses left whose matcher matches the URL.
// A limited entry uses one up; an entry that reaches zero leaves the table.
std::shared_ptr<const RouteHandler> find_route(std::vector<RouteEntry>& table, std::string_view url);

}  // namespace kestrune
