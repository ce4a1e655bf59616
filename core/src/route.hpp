#pragma once
// URL matchers shared by routes, request/response waits and URL waits, and the URL
// glob language they use.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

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

}  // namespace kestrune
