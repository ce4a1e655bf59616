/*
 * Turns error values into display text and converts lower-level faults into the core error type.
 * JSON, backend and base64 faults are rendered to a string on conversion, so their separate fields
 * are no longer available from the resulting CoreError. Each variant is rendered by a visitor with
 * one lambda per alternative, and system error numbers go through one shared text helper.
 */
#include "error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kestrune {

namespace {

// Merges lambdas into one callable, so std::visit picks the one for the held alternative. With no
// catch-all among them, a new alternative fails to compile until it gets its own text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  // The position must equal the kind's number: Io is 13 and names[13] is "Io". A new kind needs
  // its name at the same place.
  static constexpr std::string_view names[] = {
      "Timeout",         "TargetClosed", "StrictModeViolation", "Navigation",  "Protocol",
      "Backend",         "InvalidSelector", "NotConnected",     "Interrupted", "InvalidArgument",
      "Unsupported",     "Evaluation",   "Snapshot",            "Io",          "Json",
  };
  auto i = static_cast<std::size_t>(kind);
  // A number past the table, such as 15, gives "Unknown" instead of reading out of bounds.
  return i < std::size(names) ? names[i] : std::string_view("Unknown");
}

std::string JsonError::text() const {
  if (line > 0) return fmt::format("{} at line {} column {}", description, line, column);
  return description;
}

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::InvalidByte:
      // `byte` is formatted as a number, not a character: '=' appears as 61.
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return "Invalid input length.";
}

BackendError BackendError::launch_io(int errnum) { return Launch{text::os_error_text(errnum)}; }

BackendError BackendError::io(int errnum) { return Io{text::os_error_text(errnum)}; }

std::string BackendError::text() const {
  return std::visit(
      Overload{
          [](const Launch& l) {
            return l.io_error ? "launch: io: " + *l.io_error : "launch: " + std::string(kWebKitNotFound);
          },
          [](const Connection& c) { return "connection: " + c.webkit_error; },
          [](const Io& i) { return "io: " + i.text; },
          [](const Json& j) { return "json: " + j.error.text(); },
          [](const Protocol& p) { return "protocol: " + p.text; },
      },
      value_);
}

CoreError CoreError::from_json(const JsonError& e) { return Json{e.text()}; }

CoreError CoreError::from_backend(const BackendError& e) { return Backend{e.text()}; }

CoreError CoreError::from_io(int errnum) { return Io{text::os_error_text(errnum)}; }

CoreError CoreError::from_io(const std::error_code& ec) {
  // Values in these two categories are system error numbers, so they get the same text as the int
  // overload. Another category's numbers have their own meaning, so only its message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_io(ec.value());
  return Io{ec.message()};
}

std::string CoreError::text() const {
  // std::visit needs one return type from all the lambdas, which is why NotConnected wraps its
  // literal in std::string.
  return std::visit(
      Overload{
          [](const Timeout& e) {
            return e.context ? fmt::format("Timeout {}ms exceeded while {}", e.timeout_ms, *e.context)
                             : fmt::format("Timeout {}ms exceeded", e.timeout_ms);
          },
          [](const TargetClosed& e) {
            std::string s = "Target page, context or browser has been closed";
            if (e.reason) s += ": " + *e.reason;
            return s;
          },
          [](const StrictModeViolation& e) {
            return fmt::format("strict mode violation: selector {} resolved to {} elements",
                               text::quoted(e.selector), e.count);
          },
          [](const Navigation& e) { return fmt::format("navigation to {} failed: {}", e.url, e.reason); },
          [](const Protocol& e) { return fmt::format("protocol error ({}): {}", e.context, e.message); },
          [](const Backend& e) { return "backend error: " + e.text; },
          [](const InvalidSelector& e) {
            return fmt::format("invalid selector {}: {}", text::quoted(e.selector), e.reason);
          },
          [](const NotConnected&) { return std::string("not connected"); },
          [](const Interrupted& e) { return "interrupted: " + e.text; },
          [](const InvalidArgument& e) {
            return fmt::format("invalid argument {}: {}", text::quoted(e.name), e.reason);
          },
          [](const Unsupported& e) { return "unsupported operation: " + e.text; },
          [](const Evaluation& e) { return "evaluation error: " + e.text; },
          [](const Snapshot& e) { return "snapshot error: " + e.text; },
          [](const Io& e) { return "io error: " + e.text; },
          [](const Json& e) { return "json error: " + e.text; },
      },
      value_);
}

std::string CoreError::js_message() const {
  // The prefix goes before the full text, so a 500 ms timeout without context reads "TimeoutError:
  // Timeout 500ms exceeded". A new kind falls to the default and gets no prefix.
  switch (kind()) {
    case ErrorKind::Timeout:
      return "TimeoutError: " + text();
    case ErrorKind::TargetClosed:
      return "TargetClosedError: " + text();
    default:
      return text();
  }
}

CoreError invalid_box_model_error() { return CoreError::protocol("DOM.getBoxModel", "Invalid box model"); }

Result<Bytes> decode_error(std::expected<Bytes, Base64Error> decoded) {
  if (decoded) return std::move(*decoded);
  // An invalid byte 61 at offset 3 becomes a Backend error holding "Decode: Invalid symbol 61,
  // offset 3.".
  return std::unexpected(CoreError::backend("Decode: " + decoded.error().text()));
}

std::string bare_error_text(const CoreError& e) {
  // Leaves out the "io error: " prefix that text() adds, so a caller can put the system's words
  // inside its own message, as the profile folder's creation does with "create user-data-dir: {}".
  if (auto io = e.get_if<CoreError::Io>()) return io->text;
  return e.text();
}

}  // namespace kestrune
