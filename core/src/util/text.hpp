#pragma once
// Text and value formats shared by every module: the quoted form, number texts,
// strict base64, UTF-8 checks and repair, trimming, OS error and exit-status texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrune::text {

// ---- Quoted form --------------------------------------------------------------

// The text between double quotes; `"` and `\` preceded by a backslash; tab, CR,
// LF and NUL as \t \r \n \0; other non-printable characters (controls, format
// characters, separators other than the space, unassigned and private-use code
// points, combining marks) as \u{hex}; everything else, the apostrophe too,
// copied unchanged. Invalid UTF-8 shows as U+FFFD per maximal invalid subpart.
std::string quoted(std::string_view s);

// ---- Number texts -------------------------------------------------------------

// The JSON writer's number: the shortest text that reads back to the same double;
// whole values keep ".0" (2.0, 0.0, -0.0, 1000000000000000.0); decimal point
// notation while the decimal exponent allows it, else an exponent without "+"
// (1e16, 1e-7, 1.5e300, 5e-324). Non-finite values give "null".
std::string json_number(double v);

// The debug form of a double: shortest round-trip digits, at least one fraction
// digit; an exponent ("1e16", "1e-5") when |v| >= 1e16 or 0 < |v| < 1e-4;
// "NaN", "inf", "-inf".
std::string debug_f64(double v);

// Plain decimal without an exponent and the fewest digits that read back:
// 2 -> "2", 2.5 -> "2.5", 1e16 -> "10000000000000000", 1e-7 -> "0.0000001",
// -0.0 -> "-0"; "NaN", "inf", "-inf". Used for positions written into scripts.
std::string plain_decimal(double v);

// Reads a double in standard decimal notation: optional sign, digits with an
// optional fraction ("1.", ".5" included) and exponent; "inf", "infinity" and
// "nan" in any letter case with an optional sign. No white space, no hex.
// Magnitudes beyond the double range read as infinity, tiny ones as zero.
std::optional<double> parse_f64(std::string_view s);

// ---- Base64 (standard alphabet, padding required, canonical last symbol) -----

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// ---- UTF-8 ----------------------------------------------------------------------

// Where a text stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; absent when the text ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string text() const;
  bool operator==(const Utf8Error&) const = default;
};

// The text itself when it is valid UTF-8, else where it fails.
std::expected<std::string_view, Utf8Error> check_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// Valid UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The length of the UTF-8 sequence that starts with `lead`: 2, 3 or 4 for a
// lead byte, 1 for an ASCII byte and for a byte that cannot start a sequence.
std::size_t utf8_sequence_length(unsigned char lead);

// Decodes one code point at `s[i]` and advances `i`; on invalid UTF-8 returns
// nullopt and advances `i` past the maximal invalid subpart (at least one byte).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// ---- Trimming by the Unicode White_Space property ------------------------------

bool is_white_space(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ---- ASCII case (header names, schemes, host names) ---------------------------------

// `s` with A-Z as a-z; every other byte as it is.
std::string ascii_lowercase(std::string_view s);
// Whether `a` and `b` are the same once A-Z count as a-z.
bool ascii_iequal(std::string_view a, std::string_view b);

// ---- Numbers -----------------------------------------------------------------------

// Decimal digits with an optional leading "+", at most 2^32 - 1; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s);

// ---- System texts ---------------------------------------------------------------

// "<strerror> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// A child's end as the platform writes it, from a wait-status word (waitpid):
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);
// The same from waitid's siginfo (si_code CLD_EXITED / CLD_KILLED / CLD_DUMPED, si_status).
std::string exit_status_text(int child_code, int child_status);

}  // namespace kestrune::text
