/*
 * Drives the text helpers through tables of inputs and expected outputs: quoting, number formats,
 * Base64, UTF-8 repair and checking, trimming, ASCII case folding, and OS error and exit status
 * texts. The tests keep their tables local and share no state, so they can run in any order.
 * Non-ASCII input is spelled in hex escapes, and a literal is split in two where the next
 * character would otherwise be read as one more hex digit.
 */
#include "util/text.hpp"

#include <cerrno>
#include <csignal>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

namespace kestrune::text {
namespace {

// Tab, CR, LF and NUL have short escapes, while other control, format and combining characters
// become a braced code point in lower-case hex without leading zeros. A single quote stays bare
// because the delimiters are double quotes.
TEST(Quoted, EscapesOnlyWhatItMust) {
  // The NUL row passes its length of 3, since a string_view made from the bare literal would stop
  // at the NUL and hold just "a".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"div", "\"div\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable non-ASCII kept
      {"\xC2\xA0", "\"\\u{a0}\""},                                    // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                              // zero-width space (format)
      {"e\xCC\x81", "\"e\\u{301}\""},                                 // combining mark
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                   // emoji
      {"a\xFF", "\"a\xEF\xBF\xBD\""},                                 // invalid byte repaired
  };
  for (auto [in, want] : cases) EXPECT_EQ(quoted(in), want);
}

// Whole values keep ".0" in the JSON and debug forms, and both switch to an exponent at 1e16. They
// part at 1e-5, which JSON still writes as 0.00001. The plain form writes the digits out, with
// neither exponent nor ".0".
TEST(NumberText, JsonDebugAndPlainForms) {
  struct Case {
    double v;
    // An empty plain skips that check for the row; the two extreme values would need over 300
    // digits and are built after the loop.
    std::string_view json, debug, plain;
  };
  const Case cases[] = {
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {2.0, "2.0", "2.0", "2"},
      {2.5, "2.5", "2.5", "2.5"},
      {-13.25, "-13.25", "-13.25", "-13.25"},
      {0.1, "0.1", "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1.5e17, "1.5e17", "1.5e17", "150000000000000000"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.25e-7, "1.25e-7", "1.25e-7", "0.000000125"},
      {5e-324, "5e-324", "5e-324", ""},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e308", ""},
      {123456789.125, "123456789.125", "123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(c.v), c.json) << c.json;
    EXPECT_EQ(debug_f64(c.v), c.debug) << c.json;
    if (!c.plain.empty()) { EXPECT_EQ(plain_decimal(c.v), c.plain) << c.json; }
  }
  // The digit of 5e-324 sits in the 324th decimal place, so 323 zeros stand between the point and
  // the 5.
  EXPECT_EQ(plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
  // An exponent of 308 means 309 integer digits; the shortest form supplies 17 of them, which
  // leaves 292 zeros.
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JSON has no way to write an infinity or NaN, so both turn into null, while the debug form
  // names them.
  EXPECT_EQ(json_number(inf), "null");
  EXPECT_EQ(json_number(nan), "null");
  EXPECT_EQ(debug_f64(-inf), "-inf");
  EXPECT_EQ(debug_f64(nan), "NaN");
  EXPECT_EQ(plain_decimal(inf), "inf");
}

// Decoding is strict: it demands the standard alphabet, exact padding and zero spare bits in the
// last symbol.
TEST(Base64, RoundTripsAndRejectsLaxInput) {
  // Lengths with remainder 1, 2 and 0 modulo 3 give two, one and no padding characters.
  const std::pair<std::string_view, std::string_view> round[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
  };
  for (auto [plain, enc] : round) {
    EXPECT_EQ(base64_encode(plain), enc);
    auto dec = base64_decode(enc);
    // ASSERT rather than EXPECT, because the next line dereferences dec.
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
  }

  using K = Base64Error::Kind;
  // Padding and length errors carry zeros for offset and byte; the other two kinds say where and
  // what. One symbol left after whole groups of four holds 6 bits, less than a byte, so "Z" and
  // "Zm9vY===" are length errors. In "Zh==" the 'h' is 33, binary 100001, and its low four bits
  // lie beyond the single byte, so they would have to be zero.
  const std::pair<std::string_view, Base64Error> bad[] = {
      {"Zg", {K::InvalidPadding, 0, 0}},           // padding missing
      {"Zm8", {K::InvalidPadding, 0, 0}},
      {"Zg=", {K::InvalidPadding, 0, 0}},          // padding short
      {"Zm8==", {K::InvalidPadding, 0, 0}},        // padding too long
      {"Zm9v=", {K::InvalidPadding, 0, 0}},
      {"Z", {K::InvalidLength, 0, 0}},
      {"Zm9vY===", {K::InvalidLength, 0, 0}},
      {"Zh==", {K::InvalidLastSymbol, 1, 'h'}},    // non-canonical: trailing bits set
      {"Zm9=", {K::InvalidLastSymbol, 2, '9'}},
      {"Zm!v", {K::InvalidByte, 2, '!'}},
      {"Zm9v\n", {K::InvalidByte, 4, '\n'}},
      {"Zg==Zg==", {K::InvalidByte, 2, '='}},      // padding in the middle
      {"Zm9v-_", {K::InvalidByte, 4, '-'}},        // URL-safe alphabet is not standard
  };
  for (const auto& [in, want] : bad) {
    auto r = base64_decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), want) << in << ": " << r.error().text();
  }
  // The text gives the byte in decimal: '!' is 33.
  EXPECT_EQ(base64_decode("Zm!v").error().text(), "Invalid symbol 33, offset 2.");
}

// A piece that could begin a valid sequence becomes one U+FFFD as a whole. F0 9F 98 is a good
// start cut short, so it gives one mark; ED cannot be followed by A0, so ED, A0 and 80 give one
// each.
TEST(Utf8, LossyRepairAndErrorTexts) {
  const std::string_view R = "\xEF\xBF\xBD";
  // R.data() can be appended as a C string because R views a whole literal, which ends in NUL.
  const std::pair<std::string_view, std::string> lossy[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80" "b", std::string("a") + std::string(R) + "b"},
      {"\xF0\x9F\x98", std::string(R)},                              // truncated 4-byte sequence: one
      {"\xE0\x80" "A", std::string(R) + std::string(R) + "A"},       // E0 80: two subparts
      {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},  // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R.data() + R.data() + R.data()},
      {"\xC0\xAF", std::string(R) + std::string(R)},
      {"\xE2\x82" "x\xE2\x82\xAC", std::string(R) + "x\xE2\x82\xAC"},
  };
  for (const auto& [in, want] : lossy) EXPECT_EQ(lossy_utf8(in), want);

  // Where a character starts and how far it reaches: a byte that cannot lead
  // a sequence stands alone.
  const std::pair<unsigned char, std::size_t> lengths[] = {
      {'a', 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC3, 2}, {0xDF, 2}, {0xE2, 3},
      {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF7, 4}, {0xF8, 1}, {0xFF, 1},
  };
  // Only the bit pattern of the lead byte counts: F7 gives 4 although no valid character starts
  // with it. The cast prints a number, since an unsigned char would be streamed as a character.
  for (auto [lead, want] : lengths) EXPECT_EQ(utf8_sequence_length(lead), want) << int(lead);

  EXPECT_TRUE(check_utf8("ok \xE2\x82\xAC"));
  // The index is where the broken sequence starts, and the count covers the bytes that fitted:
  // after F0 9F, the 41 cannot continue, so 2 bytes from index 1. Input that ends inside a
  // character is called incomplete and gets no count.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xF0\x9F\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
  };
  for (auto [in, want] : errors) {
    auto r = check_utf8(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
}

// White space is judged by whole characters, not bytes: C2 A0 is removed as a no-break space,
// while a lone A0 is not its encoding and stays.
TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9"), "x");  // NBSP, ideographic space, paragraph separator
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("x\xA0"), "x\xA0");  // a stray byte is not a space
}

// Letter cases differ in bit 0x20, but so do '@' (0x40) and '`' (0x60). A fold that set this bit
// without first checking for a letter would call the "@[`{" row equal.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  // Each pair, the first's lower-case form, and whether the two are equal without case.
  const std::tuple<std::string_view, std::string_view, std::string_view, bool> cases[] = {
      {"Content-Type", "content-type", "content-type", true},
      {"SET-COOKIE", "Set-Cookie", "set-cookie", true},
      {"", "", "", true},
      {"abc", "abcd", "abc", false},
      {"a-b", "a_b", "a-b", false},
      {"@[`{", "`{@[", "@[`{", false},              // the neighbours of the letters do not fold
      {"\xC3\x89", "\xC3\xA9", "\xC3\x89", false},  // nor do letters beyond ASCII
      {"Ab1", "aB1", "ab1", true},
  };
  for (const auto& [a, b, lowered, equal] : cases) {
    EXPECT_EQ(ascii_lowercase(a), lowered) << a;
    EXPECT_EQ(ascii_iequal(a, b), equal) << a << " ~ " << b;
    // The swapped call catches a comparison that folds only one of its arguments.
    EXPECT_EQ(ascii_iequal(b, a), equal) << b << " ~ " << a;
  }
}

TEST(SystemText, OsErrorAndExitStatus) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  // The one-argument form takes a raw wait status: the exit code sits in the second byte, the
  // signal in the low seven bits, and 0x80 marks a core dump.
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  // The two-argument form takes the si_code and si_status pair that waitid reports, where the code
  // is not shifted.
  EXPECT_EQ(exit_status_text(CLD_EXITED, 1), "exit status: 1");
  EXPECT_EQ(exit_status_text(CLD_KILLED, SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(CLD_DUMPED, SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace kestrune::text
