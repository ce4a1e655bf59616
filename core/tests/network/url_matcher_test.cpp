/*
 * Checks how URL patterns are compiled and matched, without a browser. Tables of rows first pin
 * the exact regex text a glob turns into, then what the finished matcher accepts. JavaScript
 * regexes follow, with their flags carried over into an inline prefix or refused, and last the
 * rules by which two matchers count as equal. Failures are read through one helper that insists on
 * an invalid-argument error for "url".
 */
#include <gtest/gtest.h>

#include <re2/re2.h>


#include "network/route.hpp"

using kestrune::CoreError;
using kestrune::UrlMatcher;

namespace {

// An error of another kind is recorded as a failure and gives an empty reason, so the caller's
// comparison fails too and no null pointer is read.
std::string reason_of(const CoreError& e) {
  auto* arg = e.get_if<CoreError::InvalidArgument>();
  EXPECT_NE(arg, nullptr) << e.text();
  if (!arg) return {};
  EXPECT_EQ(arg->name, "url");
  return arg->reason;
}

}  // namespace

TEST(GlobToRegex, Translations) {
  struct Row {
    const char* glob;
    const char* regex;
  } rows[] = {
      {"**/api/*.json", R"(^(.*/)api/([^/]*)\.json$)"},
      {"/static/**", R"(^/static/(.*)$)"},
      {"*/{a,b}", R"(^([^/]*)/(a|b)$)"},
      {"/a/**/b", R"(^/a/((.+/)|)b$)"},
      {"x***/y", R"(^x(.*/)y$)"},
      {"a?b", R"(^a\?b$)"},
      {"a,b", R"(^a\,b$)"},
      {"{a,{b,c},d}", R"(^(a|(b|c)\,d)$)"},  // braces do not nest
      {R"(\*)", R"(^\*$)"},
      {R"(\a\/)", R"(^a/$)"},
      {R"(\é)", "^\xC3\xA9$"},
      {"a\\", R"(^a\\$)"},
      {"$()+.[]^|:", R"(^\$\(\)\+\.\[\]\^\|:$)"},
  };
  for (const auto& row : rows) EXPECT_EQ(kestrune::glob_to_regex(row.glob), row.regex) << row.glob;
}

TEST(UrlGlobMatcher, MatchesWholeUrl) {
  // A single star stops at a slash, a double star crosses it, and a question mark stands for
  // itself. The pattern is tied to both ends, so "/a" does not match inside "x/a/y".
  struct Row {
    const char* glob;
    const char* url;
    bool matches;
  } rows[] = {
      {"", "", true},
      {"", "https://any.example/x", true},
      {"*.js", "/static/a.js", false},
      {"**/*.js", "/static/a.js", true},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/ab", false},
      {"a?b", "a?b", true},
      {"a?b", "axb", false},
      {"http://h/*", "http://h/a", true},
      {"http://h/*", "http://h/a/b", false},
      {"http://h/**", "http://h/a/b", true},
      {"/a", "x/a/y", false},
      {"*.{png,jpg}", "a.jpg", true},
      {"*.{png,jpg}", "a.gif", false},
      {"a.b", "axb", false},
      {R"(\*)", "*", true},
      {R"(\*)", "a", false},
      {"a\\", "a\\", true},
      {"a,b", "a,b", true},
  };
  for (const auto& row : rows) {
    auto m = kestrune::url_glob_matcher(row.glob);
    ASSERT_TRUE(m) << row.glob << ": " << m.error().text();
    EXPECT_EQ(m->matches(row.url), row.matches) << row.glob << " vs " << row.url;
  }
  // The empty glob is stored as its own kind and not as a regex, which would match only the empty
  // URL.
  EXPECT_TRUE(std::holds_alternative<UrlMatcher::Any>(kestrune::url_glob_matcher("")->value));
  EXPECT_EQ(kestrune::url_glob_matcher("**/x")->description(), "**/x");
}

TEST(UrlGlobMatcher, UnbalancedBraceIsInvalidArgument) {
  auto m = kestrune::url_glob_matcher("{a,b");
  ASSERT_FALSE(m);
  // The brace opens a group that nothing closes: "{a,b" compiles to ^(a|b$ and the parenthesis
  // after it belongs to the message. Only the start is compared, as the rest is the regex
  // library's own wording.
  EXPECT_EQ(reason_of(m.error()).rfind("glob {a,b (compiled as ^(a|b$) is not a valid regex: ", 0), 0u)
      << m.error().text();
}

TEST(CompileJsRegex, FlagsAndFailures) {
  // The flags i, m and s go into the prefix in the order given, repeats included, so "imi" gives
  // (?imi). g and u are accepted but leave no trace in the pattern.
  struct Row {
    const char* source;
    const char* flags;
    const char* pattern;
    const char* hit;
    const char* miss;
  } rows[] = {
      {"abc", "", "abc", "xabcx", "xABCx"},
      {"abc", "gi", "(?i)abc", "xABCx", "xabx"},
      {"a.b", "s", "(?s)a.b", "a\nb", "ab"},
      {"a.b", "", "a.b", "axb", "a\nb"},
      {"^b$", "m", "(?m)^b$", "a\nb\nc", "ab"},
      {"a", "gu", "a", "ba", "b"},
      {"x", "imi", "(?imi)x", "X", "y"},
  };
  for (const auto& row : rows) {
    auto r = kestrune::compile_js_regex(row.source, row.flags);
    ASSERT_TRUE(r) << row.source << "/" << row.flags << ": " << r.error().text();
    EXPECT_EQ((*r)->pattern(), row.pattern);
    UrlMatcher m{UrlMatcher::Regex{*r}};
    EXPECT_TRUE(m.matches(row.hit)) << row.pattern;
    EXPECT_FALSE(m.matches(row.miss)) << row.pattern;
  }

  for (const char* flags : {"y", "gd", "v"}) {
    auto r = kestrune::compile_js_regex("a", flags);
    ASSERT_FALSE(r) << flags;
    // The refused flag is the last character of each string: in "gd" the g passes and the error
    // names d.
    std::string bad(1, flags[std::string_view(flags).size() - 1]);
    EXPECT_EQ(reason_of(r.error()), "unsupported JS regex flag '" + bad + "' (supported: i, m, s, g, u)");
  }

  // The source is a, a quote, two backslashes and an open parenthesis. The backslashes form one
  // escaped backslash, so the group stays open. The message shows the source quoted, with the
  // quote and each backslash escaped.
  auto broken = kestrune::compile_js_regex(R"(a"\\()", "i");
  ASSERT_FALSE(broken);
  EXPECT_EQ(reason_of(broken.error()).rfind(R"(regex "a\"\\\\(" failed to compile: )", 0), 0u) << broken.error().text();
}

TEST(UrlMatcher, EqualityAndPredicate) {
  auto calls = std::make_shared<int>(0);
  auto fn = std::make_shared<const kestrune::UrlPredicateFn>([calls](std::string_view url) {
    ++*calls;
    return url == "ok";
  });
  UrlMatcher p{UrlMatcher::Predicate{fn}};
  EXPECT_TRUE(p.matches("ok"));
  EXPECT_FALSE(p.matches("no"));
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(p.description(), "<predicate>");
  EXPECT_EQ(p, (UrlMatcher{UrlMatcher::Predicate{fn}}));
  // Predicates are equal only when they share one function object; a copy of the same function
  // counts as different.
  EXPECT_NE(p, (UrlMatcher{UrlMatcher::Predicate{std::make_shared<const kestrune::UrlPredicateFn>(*fn)}}));
  EXPECT_EQ(*kestrune::url_glob_matcher("*.js"), *kestrune::url_glob_matcher("*.js"));
  EXPECT_NE(*kestrune::url_glob_matcher("*.js"), *kestrune::url_glob_matcher(""));
  // The two regexes are compiled separately and are still equal, because g is dropped and both
  // patterns read (?i)a.
  EXPECT_EQ((UrlMatcher{UrlMatcher::Regex{*kestrune::compile_js_regex("a", "i")}}),
            (UrlMatcher{UrlMatcher::Regex{*kestrune::compile_js_regex("a", "gi")}}));
}
