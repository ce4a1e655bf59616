#pragma once
// Text and value formats shared by every module.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::text {

// The quoted form of a text: between double quotes; `"` and `\` preceded by a
// backslash; tab, CR, LF and NUL as \t \r \n \0; other non-printable characters
// as \u{hex}; everything else (the apostrophe too) copied unchanged.
// Invalid UTF-8 is shown as \x{hex} per byte.
std::string quoted(std::string_view s);

// "<strerror> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace kestrune::text
