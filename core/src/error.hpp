#pragma once
// The one error type of the core. Every core operation returns
// `Result<T>` = `std::expected<T, CoreError>`; nothing is thrown across the core.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace kestrune {

class CoreError;

template <class T>
using Result = std::expected<T, CoreError>;

using Bytes = std::vector<std::uint8_t>;

// The kinds in their fixed order: the JavaScript layer tells Timeout (0) and
// TargetClosed (1) apart by position, so never reorder.
enum class ErrorKind : std::uint8_t {
  Timeout = 0,
  TargetClosed = 1,
  StrictModeViolation = 2,
  Navigation = 3,
  Protocol = 4,
  Backend = 5,
  InvalidSelector = 6,
  NotConnected = 7,
  Interrupted = 8,
  InvalidArgument = 9,
  Unsupported = 10,
  Evaluation = 11,
  Snapshot = 12,
  Io = 13,
  Json = 14,
};

// "Timeout", "TargetClosed", ...
std::string_view kind_name(ErrorKind kind);

// A JSON reader fault: the description and, when known, the 1-based position.
struct JsonError {
  std::string description;
  std::size_t line = 0;  // 0: position unknown
  std::size_t column = 0;

  // "<description> at line L column C", or the description alone without a position.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// A base64 decoder fault.
struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol

  // "Invalid symbol 61, offset 3.", "Invalid input length.",
  // "Invalid last symbol 66, offset 2.", "Invalid padding"
  std::string text() const;
  bool operator==(const Base64Error&) const = default;
};

// The error of the WebKit backend's browser-level operations.
class BackendError {
 public:
  // The WebKit build was not found (`io_error` absent) or the OS refused (its text).
  struct Launch {
    std::optional<std::string> io_error;
    bool operator==(const Launch&) const = default;
  };
  // A WebKit command error, held as its own text.
  struct Connection {
    std::string webkit_error;
    bool operator==(const Connection&) const = default;
  };
  // An operating-system error, held as its text ("<message> (os error N)").
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    JsonError error;
    bool operator==(const Json&) const = default;
  };
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  using Value = std::variant<Launch, Connection, Io, Json, Protocol>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  BackendError(V&& v) : value_(std::forward<V>(v)) {}

  static BackendError launch_not_found() { return Launch{}; }
  static BackendError launch_io(int errnum);
  static BackendError launch_io(std::string io_text) { return Launch{std::move(io_text)}; }
  static BackendError io(int errnum);
  static BackendError connection(std::string webkit_error_text) { return Connection{std::move(webkit_error_text)}; }
  static BackendError json(JsonError e) { return Json{std::move(e)}; }
  static BackendError protocol(std::string text) { return Protocol{std::move(text)}; }

  const Value& value() const { return value_; }
  // "launch: ...", "connection: ...", "io: ...", "json: ...", "protocol: ...".
  std::string text() const;
  bool operator==(const BackendError&) const = default;

 private:
  Value value_;
};

// The not-found sentence of a WebKit launch.
inline constexpr std::string_view kWebKitNotFound =
    "WebKit binary not found in any of: KESTRUNE_WEBKIT, outside browser cache, kestrune cache. "
    "Run `kestrune install webkit` to download it.";

class CoreError {
 public:
  struct Timeout {
    std::uint64_t timeout_ms = 0;
    std::optional<std::string> context;
    bool operator==(const Timeout&) const = default;
  };
  struct TargetClosed {
    std::optional<std::string> reason;
    bool operator==(const TargetClosed&) const = default;
  };
  struct StrictModeViolation {
    std::string selector;
    std::uint64_t count = 0;
    bool operator==(const StrictModeViolation&) const = default;
  };
  struct Navigation {
    std::string url;
    std::string reason;
    bool operator==(const Navigation&) const = default;
  };
  struct Protocol {
    std::string context;
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct Backend {
    std::string text;
    bool operator==(const Backend&) const = default;
  };
  struct InvalidSelector {
    std::string selector;
    std::string reason;
    bool operator==(const InvalidSelector&) const = default;
  };
  struct NotConnected {
    bool operator==(const NotConnected&) const = default;
  };
  struct Interrupted {
    std::string text;
    bool operator==(const Interrupted&) const = default;
  };
  struct InvalidArgument {
    std::string name;
    std::string reason;
    bool operator==(const InvalidArgument&) const = default;
  };
  struct Unsupported {
    std::string text;
    bool operator==(const Unsupported&) const = default;
  };
  struct Evaluation {
    std::string text;
    bool operator==(const Evaluation&) const = default;
  };
  struct Snapshot {
    std::string text;
    bool operator==(const Snapshot&) const = default;
  };
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    std::string text;
    bool operator==(const Json&) const = default;
  };
  // The alternative's index is the kind's number.
  using Value = std::variant<Timeout, TargetClosed, StrictModeViolation, Navigation, Protocol, Backend,
                             InvalidSelector, NotConnected, Interrupted, InvalidArgument, Unsupported,
                             Evaluation, Snapshot, Io, Json>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  CoreError(V&& v) : value_(std::forward<V>(v)) {}

  // Builders, one per kind.
  static CoreError timeout(std::uint64_t timeout_ms, std::optional<std::string> context = std::nullopt) {
    return Timeout{timeout_ms, std::move(context)};
  }
  static CoreError target_closed(std::optional<std::string> reason = std::nullopt) {
    return TargetClosed{std::move(reason)};
  }
  static CoreError strict_mode_violation(std::string selector, std::uint64_t count) {
    return StrictModeViolation{std::move(selector), count};
  }
  static CoreError navigation(std::string url, std::string reason) {
    return Navigation{std::move(url), std::move(reason)};
  }
  static CoreError protocol(std::string context, std::string message) {
    return Protocol{std::move(context), std::move(message)};
  }
  static CoreError backend(std::string text) { return Backend{std::move(text)}; }
  static CoreError invalid_selector(std::string selector, std::string reason) {
    return InvalidSelector{std::move(selector), std::move(reason)};
  }
  static CoreError not_connected() { return NotConnected{}; }
  static CoreError interrupted(std::string text) { return Interrupted{std::move(text)}; }
  static CoreError invalid_argument(std::string name, std::string reason) {
    return InvalidArgument{std::move(name), std::move(reason)};
  }
  static CoreError unsupported(std::string text) { return Unsupported{std::move(text)}; }
  static CoreError evaluation(std::string text) { return Evaluation{std::move(text)}; }
  static CoreError snapshot(std::string text) { return Snapshot{std::move(text)}; }
  static CoreError io(std::string text) { return Io{std::move(text)}; }
  static CoreError json(std::string text) { return Json{std::move(text)}; }

  // Conversions.
  // Json kind: the reader's description, plus " at line L column C" when known.
  static CoreError from_json(const JsonError& e);
  // Backend kind holding the BackendError's text.
  static CoreError from_backend(const BackendError& e);
  // Io kind: "<strerror> (os error N)".
  static CoreError from_io(int errnum);
  static CoreError from_io(const std::error_code& ec);

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  bool is_timeout() const { return kind() == ErrorKind::Timeout; }
  bool is_target_closed() const { return kind() == ErrorKind::TargetClosed; }

  // The display text of the kind's template.
  std::string text() const;
  // The message handed to JavaScript: "TimeoutError: <text>", "TargetClosedError: <text>",
  // the text alone for every other kind.
  std::string js_message() const;

  bool operator==(const CoreError&) const = default;

 private:
  Value value_;
};

// Protocol error of an unreadable box-model reply.
CoreError invalid_box_model_error();

// The system's text of an Io error (any other error's full text): what
// messages such as "downloads tempdir: {}" carry.
std::string bare_error_text(const CoreError& e);

// A base64 decode result as a core result: failures become Backend "Decode: <description>".
Result<Bytes> decode_error(std::expected<Bytes, Base64Error> decoded);

}  // namespace kestrune

template <>
struct fmt::formatter<kestrune::CoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrune::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<kestrune::BackendError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrune::BackendError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<kestrune::JsonError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrune::JsonError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
