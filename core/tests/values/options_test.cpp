/*
 * Checks how page lengths are read from text or a number, how failures quote their input and how
 * lengths convert to inches, and then how proxy settings are written as JSON.
 */
#include "values/options.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {
namespace {

using U = CssLength::Unit;

// The unit is matched without case and may be set off by a space; without one the number counts as
// pixels. The number may have a sign, an exponent, or a point with digits on just one side.
TEST(ParseCssLength, UnitsAndNumbers) {
  const std::pair<std::string_view, CssLength> ok[] = {
      {"8.5in", {U::In, 8.5}},   {"  210MM\t", {U::Mm, 210}}, {"12Px", {U::Px, 12}},   {"100", {U::Px, 100}},
      {"1e2cm", {U::Cm, 100}},   {"-3 mm", {U::Mm, -3}},      {"+.5in", {U::In, 0.5}}, {"7.", {U::Px, 7}},
      {"\xC2\xA0" "4in", {U::In, 4}},                          // trimmed by Unicode white space
  };
  for (const auto& [in, want] : ok) {
    auto r = parse_css_length(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(*r, want) << in;
  }
  // Spelled-out infinities and NaN are read as numbers, so a caller can receive a value that is
  // not finite.
  auto inf = parse_css_length("-Infinity");
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->value, -std::numeric_limits<double>::infinity());
  auto nan = parse_css_length("NaNpx");
  ASSERT_TRUE(nan);
  // NaN is unequal to itself, so these results cannot go through the equality check used above.
  EXPECT_TRUE(std::isnan(nan->value));
  EXPECT_EQ(parse_css_length(0.5), (CssLength{U::Px, 0.5}));
  EXPECT_TRUE(std::isnan(parse_css_length(std::numeric_limits<double>::quiet_NaN()).value));
}

// The message quotes the input as given, with escapes, and not the trimmed text: " 1e in " keeps
// its outer spaces. An unsupported unit such as "pt" is reported as a bad number, since no unit is
// split off.
TEST(ParseCssLength, FailuresQuoteTheWholeInput) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"100pt", "invalid argument \"pdf size\":  cannot parse numeric portion of \"100pt\""},
      {"px", "invalid argument \"pdf size\":  cannot parse numeric portion of \"px\""},
      {" 1e in ", "invalid argument \"pdf size\":  cannot parse numeric portion of \" 1e in \""},
      {"", "invalid argument \"pdf size\":  cannot parse numeric portion of \"\""},
      {"0x10", "invalid argument \"pdf size\":  cannot parse numeric portion of \"0x10\""},
      // A multi-byte character in the last two bytes fails in order.
      {"5\xC3\xA9", "invalid argument \"pdf size\":  cannot parse numeric portion of \"5\xC3\xA9\""},
      {"\xE2\x82\xAC", "invalid argument \"pdf size\":  cannot parse numeric portion of \"\xE2\x82\xAC\""},
      {"1\"in", "invalid argument \"pdf size\":  cannot parse numeric portion of \"1\\\"in\""},
  };
  for (const auto& [in, want] : bad) {
    auto r = parse_css_length(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), want);
  }
}

// The scale is 96 pixels to the inch, 37.8 to the centimetre and 3.78 to the millimetre. So 10 cm
// is 378 / 96 = 3.9375 inches, not the 3.937 that 2.54 cm per inch would give.
TEST(CssLength, Inches) {
  EXPECT_DOUBLE_EQ((CssLength{U::Px, 96}).inches(), 1.0);
  EXPECT_DOUBLE_EQ((CssLength{U::In, 8.5}).inches(), 8.5);
  EXPECT_DOUBLE_EQ((CssLength{U::Cm, 10}).inches(), 378.0 / 96.0);
  EXPECT_DOUBLE_EQ((CssLength{U::Mm, 10}).inches(), 37.8 / 96.0);
}

// Absent means nullopt. An empty string is a value and keeps its key, as the last check shows.
TEST(ProxyParams, ToJsonLeavesOutAbsentKeys) {
  EXPECT_EQ(json::write(ProxyParams{}.to_json()), "{}");
  EXPECT_EQ(json::write(ProxyParams{std::nullopt, "localhost"}.to_json()), R"({"proxyBypassList":"localhost"})");
  EXPECT_EQ(json::write(ProxyParams{"http://p:3128", ""}.to_json()),
            R"({"proxyBypassList":"","proxyServer":"http://p:3128"})");
}

}  // namespace
}  // namespace kestrune
