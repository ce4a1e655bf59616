/*
 * Converts byte strings, code points, doubles, base64 and operating system codes to and from text.
 * The UTF-8 checks, the repair, the quoted form and the trimming all step through their input with
 * next_code_point, so they agree on what is invalid and where it ends. The number writers settle
 * sign, zero and non-finite values first, split the magnitude with shortest, then lay it out with
 * decimal or exponential. The only state kept between calls is the locale object that parse_f64
 * creates on first need.
 */
#include "util/text.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

namespace kestrune::text {

namespace {

struct CodeRange {
  char32_t lo, hi;
};
#include "util/unicode_tables.inc"

// Finds the first range that starts after `cp`; the range just before it is the only one that can
// contain `cp`. This holds only while kEscapedRanges is sorted by `lo` and its ranges do not
// overlap.
bool escaped_in_quotes(char32_t cp) {
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->hi;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------------

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Needs `i` < s.size(), since the first byte is read unchecked. The lead byte sets how many
// continuation bytes follow and the range allowed for the first of them. For E2 82 AC, `cp` goes
// 0x2, 0x82, 0x20AC and `i` moves by 3.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // A second byte below 0xA0 would encode a value under 0x800, which has a shorter form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size() || b(j) < lo || b(j) > hi) {
      i = j;  // the maximal invalid subpart ends before the offending byte
      return std::nullopt;
    }
    cp = (cp << 6) | (b(j) & 0x3F);
    // The narrowed range concerns only the first continuation byte; later ones may be anything
    // from 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return cp;
}

// Picks the length by value and does not check the range, so keeping out surrogates and values
// above 0x10FFFF is up to the caller. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8Error::text() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Stops at the first failure, so everything before `start` is valid. "a" followed by E2 82 ends
// inside a sequence and gives valid_up_to 1 without a length; with a further "b" the length is 2.
std::expected<std::string_view, Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (!next_code_point(bytes, i)) {
      // A subpart cut short by the end of the text is incomplete, not invalid.
      if (i >= bytes.size() && static_cast<unsigned char>(bytes[start]) >= 0xC2 &&
          static_cast<unsigned char>(bytes[start]) <= 0xF4)
        return std::unexpected(Utf8Error{start, std::nullopt});
      return std::unexpected(Utf8Error{start, i - start});
    }
  }
  return bytes;
}

bool is_utf8(std::string_view bytes) { return check_utf8(bytes).has_value(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_code_point(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      out += kReplacement;
  }
  return out;
}

// ---- Quoted form --------------------------------------------------------------

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    auto cp = next_code_point(s, i);
    if (!cp) {
      out += kReplacement;
      continue;
    }
    switch (*cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (escaped_in_quotes(*cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        else
          out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// ---- Number texts -------------------------------------------------------------

namespace {

// A finite non-zero magnitude as its shortest round-trip digits d1..dn and the
// exponent kk with value = 0.d1..dn * 10^kk.
struct Shortest {
  std::string digits;
  int kk = 0;
};

// to_chars without a precision gives the fewest digits that read back to the same value. 1500
// comes out as "1.5e+03", which gives digits "15" and kk 4, since 0.15 * 10^4 is 1500. Callers
// pass neither zero nor a non-finite value.
Shortest shortest(double magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // "d[.ddd]e[+-]XX"
  const auto e = s.find('e');
  Shortest out;
  for (char c : s.substr(0, e))
    if (c != '.') out.digits += c;
  int exp = 0;
  auto es = s.substr(e + 1);
  // from_chars does not accept a leading plus and would leave `exp` at 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  out.kk = exp + 1;
  return out;
}

std::string exponential(const Shortest& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.kk - 1);
  return out;
}

// Decimal point notation; `min_fraction` adds ".0" to whole values.
std::string decimal(const Shortest& d, bool min_fraction) {
  // Three layouts by where the point falls. For digits "15", kk 4 pads to "1500", kk 1 splits into
  // "1.5", and kk -1 puts a zero after the point for "0.015".
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  if (d.kk >= n) {
    out = d.digits;
    out.append(d.kk - n, '0');
    if (min_fraction) out += ".0";
  } else if (d.kk > 0) {
    out = d.digits.substr(0, d.kk);
    out += '.';
    out.append(d.digits, d.kk);
  } else {
    out = "0.";
    out.append(-d.kk, '0');
    out += d.digits;
  }
  return out;
}

}  // namespace

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const Shortest d = shortest(std::fabs(v));
  const int n = static_cast<int>(d.digits.size());
  // Decimal notation holds for kk from -4 to 16: 1e15 has kk 16 and prints as
  // "1000000000000000.0", 1e16 has kk 17 and prints as "1e16". At the small end 1e-5 has kk -4 and
  // stays "0.00001", while 1e-6 becomes "1e-6".
  if ((d.kk >= n && d.kk <= 16) || (d.kk > 0 && d.kk <= 16) || (d.kk > -5 && d.kk <= 0))
    return sign + decimal(d, true);
  return sign + exponential(d);
}

std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const double a = std::fabs(v);
  const Shortest d = shortest(a);
  if (a >= 1e16 || a < 1e-4) return sign + exponential(d);
  return sign + decimal(d, true);
}

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  return sign + decimal(shortest(std::fabs(v)), false);
}

// Checks the grammar by hand first, then converts the body without its sign and applies the sign
// at the end, so "-0" gives -0.0. For "nan" the sign is dropped.
std::optional<double> parse_f64(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequal(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
  std::size_t i = 0, mantissa_digits = 0;
  auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent mark needs a digit after it, so "1e" and "1e+" fail here instead of reading as
    // 1.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;

  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` unchanged when out of range, so the result does not tell too large
    // from too small; strtod_l does. The fixed C locale keeps "." as the decimal point whatever
    // the process locale is, and the copy supplies the terminating null that a view may lack.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(body);
    d = strtod_l(copy.c_str(), nullptr, c_locale);  // HUGE_VAL or the underflowed value
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

// ---- Base64 -------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four symbols. A rest of one or two bytes sits
// at the top of the 24 bits with zeros below, which keeps the unused low bits of the last symbol
// zero as base64_decode demands. "M" (0x4D) gives 19 and 16, so "TQ==".
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t w = bytes[i] << 16;
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  using K = Base64Error::Kind;
  const std::size_t pad_at = std::min(text.find('='), text.size());
  // Every symbol before the padding must be in the alphabet.
  for (std::size_t i = 0; i < pad_at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return std::unexpected(Base64Error{K::InvalidByte, i, c});
  }
  // Padding only at the end.
  for (std::size_t i = pad_at; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=') {
      // A symbol after padding means the padding came too early, so the first `=` is blamed:
      // "QQ=A" reports index 2. A byte outside the alphabet is reported at its own place.
      const bool misplaced_pad = symbol_value(c) >= 0;
      return std::unexpected(misplaced_pad ? Base64Error{K::InvalidByte, pad_at, '='}
                                           : Base64Error{K::InvalidByte, i, c});
    }
  }
  const std::size_t n = pad_at;
  const std::size_t pad = text.size() - pad_at;
  if (n % 4 == 1) return std::unexpected(Base64Error{K::InvalidLength, 0, 0});
  // The outer modulo asks for no padding when n is a multiple of 4; "QQ" needs two, and "===="
  // fails because n is 0.
  if (pad != (4 - n % 4) % 4) return std::unexpected(Base64Error{K::InvalidPadding, 0, 0});

  Bytes out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte must be zero: one encoding per byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // In "QR==" the second symbol is 17, so the four bits left over are 0001 and the error names
    // index 1; "QQ==" leaves 0000 and decodes to the one byte 0x41.
    const auto last = static_cast<unsigned char>(text[n - 1]);
    return std::unexpected(Base64Error{K::InvalidLastSymbol, n - 1, last});
  }
  return out;
}

// ---- Trimming -------------------------------------------------------------------

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into `s`, with nothing copied. Invalid UTF-8 counts as text and ends the
// trimming.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    auto cp = next_code_point(s, j);
    if (!cp || !is_white_space(*cp)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    auto cp = next_code_point(s, j);
    // Decoding forward must end exactly at `end`; a stray continuation byte after a valid
    // character makes `j` fall short, and trimming stops there.
    if (!cp || j != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// ---- ASCII case -------------------------------------------------------------------

namespace {

// Unlike tolower, this ignores the locale and leaves bytes above 0x7F alone, so UTF-8 sequences
// survive.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---- System texts ---------------------------------------------------------------

std::string os_error_text(int errnum) {
  char buf[256];
  // The text may be a static string with `buf` left untouched, so only the returned pointer is
  // usable.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
  return fmt::format("{} (os error {})", msg, errnum);
}

namespace {

// The leading space lets callers append the result directly; a signal without a case, such as a
// real-time one, adds nothing.
std::string_view signal_suffix(int sig) {
  switch (sig) {
    case SIGHUP: return " (SIGHUP)";
    case SIGINT: return " (SIGINT)";
    case SIGQUIT: return " (SIGQUIT)";
    case SIGILL: return " (SIGILL)";
    case SIGTRAP: return " (SIGTRAP)";
    case SIGABRT: return " (SIGABRT)";
    case SIGBUS: return " (SIGBUS)";
    case SIGFPE: return " (SIGFPE)";
    case SIGKILL: return " (SIGKILL)";
    case SIGUSR1: return " (SIGUSR1)";
    case SIGSEGV: return " (SIGSEGV)";
    case SIGUSR2: return " (SIGUSR2)";
    case SIGPIPE: return " (SIGPIPE)";
    case SIGALRM: return " (SIGALRM)";
    case SIGTERM: return " (SIGTERM)";
    case SIGSTKFLT: return " (SIGSTKFLT)";
    case SIGCHLD: return " (SIGCHLD)";
    case SIGCONT: return " (SIGCONT)";
    case SIGSTOP: return " (SIGSTOP)";
    case SIGTSTP: return " (SIGTSTP)";
    case SIGTTIN: return " (SIGTTIN)";
    case SIGTTOU: return " (SIGTTOU)";
    case SIGURG: return " (SIGURG)";
    case SIGXCPU: return " (SIGXCPU)";
    case SIGXFSZ: return " (SIGXFSZ)";
    case SIGVTALRM: return " (SIGVTALRM)";
    case SIGPROF: return " (SIGPROF)";
    case SIGWINCH: return " (SIGWINCH)";
    case SIGIO: return " (SIGIO)";
    case SIGPWR: return " (SIGPWR)";
    case SIGSYS: return " (SIGSYS)";
    default: return "";
  }
}

}  // namespace

// The low bits of the wait word hold the signal and the core flag, the next byte the exit code:
// 256 reads as "exit status: 1", 9 as "signal: 9 (SIGKILL)", and 134 as signal 6 with a core dump.
std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    return fmt::format("signal: {}{}{}", sig, signal_suffix(sig), WCOREDUMP(st) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(st)) {
    const int sig = WSTOPSIG(st);
    return fmt::format("stopped (not terminated) by signal: {}{}", sig, signal_suffix(sig));
  }
  if (WIFCONTINUED(st)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", st, static_cast<unsigned>(st));
}

// Here `child_status` is the plain exit code or signal number, not a packed word, so the W macros
// do not apply; a core dump is told by `child_code`.
std::string exit_status_text(int child_code, int child_status) {
  switch (child_code) {
    case CLD_EXITED:
      return fmt::format("exit status: {}", child_status);
    case CLD_KILLED:
      return fmt::format("signal: {}{}", child_status, signal_suffix(child_status));
    case CLD_DUMPED:
      return fmt::format("signal: {}{} (core dumped)", child_status, signal_suffix(child_status));
    case CLD_STOPPED:
    case CLD_TRAPPED:
      return fmt::format("stopped (not terminated) by signal: {}{}", child_status, signal_suffix(child_status));
    case CLD_CONTINUED:
      return "continued (WIFCONTINUED)";
    default:
      return fmt::format("unrecognised wait status: {} {:#x}", child_status, static_cast<unsigned>(child_status));
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `v` below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace kestrune::text
