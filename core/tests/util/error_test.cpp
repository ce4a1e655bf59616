/*
 * Pins the kinds, messages and conversions of CoreError. A table checks the kind and text of each
 * sort of error, and the other tests cover the message meant for JavaScript, the conversions from
 * JSON, system and backend errors, and the wrapping of Base64 failures. Messages are compared
 * whole, so a change of wording, quoting or punctuation in the error code has to be repeated here.
 */
#include "error.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

// One error with the kind and the full message expected of it.
struct KindCase {
  CoreError error;
  ErrorKind kind;
  std::string text;
};

TEST(CoreError, EveryKindHasItsTextAndPosition) {
  // Selectors and argument names are quoted with escapes, so a[title="x"] shows as
  // "a[title=\"x\"]", while URLs and reasons are inserted raw, even with a quote or a tab in them.
  // An empty detail still counts as given: target_closed("") ends in ": ", but target_closed() has
  // no colon.
  const KindCase cases[] = {
      {CoreError::timeout(30000), ErrorKind::Timeout, "Timeout 30000ms exceeded"},
      {CoreError::timeout(500, "waiting for selector"), ErrorKind::Timeout,
       "Timeout 500ms exceeded while waiting for selector"},
      {CoreError::target_closed(), ErrorKind::TargetClosed, "Target page, context or browser has been closed"},
      {CoreError::target_closed("CDP transport closed (chrome exited)"), ErrorKind::TargetClosed,
       "Target page, context or browser has been closed: CDP transport closed (chrome exited)"},
      {CoreError::target_closed(""), ErrorKind::TargetClosed, "Target page, context or browser has been closed: "},
      {CoreError::strict_mode_violation("div", 3), ErrorKind::StrictModeViolation,
       "strict mode violation: selector \"div\" resolved to 3 elements"},
      {CoreError::strict_mode_violation("a[title=\"x\"]", 2), ErrorKind::StrictModeViolation,
       "strict mode violation: selector \"a[title=\\\"x\\\"]\" resolved to 2 elements"},
      {CoreError::navigation("http://x/\"", "net::ERR_FAILED"), ErrorKind::Navigation,
       "navigation to http://x/\" failed: net::ERR_FAILED"},
      {CoreError::protocol("CDP", "No \"node\""), ErrorKind::Protocol, "protocol error (CDP): No \"node\""},
      {CoreError::backend("boom"), ErrorKind::Backend, "backend error: boom"},
      {CoreError::invalid_selector("a\\b", "bad"), ErrorKind::InvalidSelector, "invalid selector \"a\\\\b\": bad"},
      {CoreError::not_connected(), ErrorKind::NotConnected, "not connected"},
      {CoreError::interrupted("stop"), ErrorKind::Interrupted, "interrupted: stop"},
      {CoreError::invalid_argument("it's", "no\ttab"), ErrorKind::InvalidArgument,
       "invalid argument \"it's\": no\ttab"},
      {CoreError::unsupported("tap"), ErrorKind::Unsupported, "unsupported operation: tap"},
      {CoreError::evaluation("x"), ErrorKind::Evaluation, "evaluation error: x"},
      {CoreError::snapshot("y"), ErrorKind::Snapshot, "snapshot error: y"},
      {CoreError::io("z"), ErrorKind::Io, "io error: z"},
      {CoreError::json("w"), ErrorKind::Json, "json error: w"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed along because the rows share this line, and a bare kind
    // mismatch would not say which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // Ties the enum's numbers to the variant: kinds run from 0 to 14, which makes 15 alternatives.
  // Adding or removing a kind means updating these numbers together with the table above.
  EXPECT_EQ(static_cast<int>(ErrorKind::Timeout), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::TargetClosed), 1);
  EXPECT_EQ(static_cast<int>(ErrorKind::Json), 14);
  EXPECT_EQ(std::variant_size_v<CoreError::Value>, 15u);
}

TEST(CoreError, JsMessagePrefixesOnlyTimeoutAndTargetClosed) {
  // The prefix goes in front of the unchanged text, so the detail after "while" is kept.
  EXPECT_EQ(CoreError::timeout(100, "waiting for dialog").js_message(),
            "TimeoutError: Timeout 100ms exceeded while waiting for dialog");
  EXPECT_EQ(CoreError::target_closed().js_message(),
            "TargetClosedError: Target page, context or browser has been closed");
  // These two stand for the kinds whose JavaScript message is the plain text.
  EXPECT_EQ(CoreError::backend("x").js_message(), "backend error: x");
  EXPECT_EQ(CoreError::not_connected().js_message(), "not connected");
}

TEST(CoreError, Conversions) {
  EXPECT_EQ(CoreError::from_json({"EOF while parsing a value", 1, 5}).text(),
            "json error: EOF while parsing a value at line 1 column 5");
  // With line and column 0 there is no position to report, and the suffix is left out.
  EXPECT_EQ(CoreError::from_json({"invalid type: null, expected a string", 0, 0}).text(),
            "json error: invalid type: null, expected a string");

  // The number in parentheses is the errno value, 2 for ENOENT on Linux. A plain errno and a
  // std::error_code holding it must give the same text.
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(CoreError::from_io(ENOENT).text(), "io error: " + enoent);
  EXPECT_EQ(CoreError::from_io(std::error_code(ENOENT, std::system_category())).text(), "io error: " + enoent);

  struct BackendCase {
    BackendError error;
    std::string text;
  };
  // Each backend error brings its own prefix for the step that failed, and the conversion puts
  // "backend error: " before it: launch_io(ENOENT) reads "launch: io: ..." and becomes "backend
  // error: launch: io: ...".
  const BackendCase cases[] = {
      {BackendError::launch_not_found(),
       "backend error: launch: WebKit binary not found in any of: KESTRUNE_WEBKIT, outside browser cache, "
       "kestrune cache. Run `kestrune install webkit` to download it."},
      {BackendError::launch_io(ENOENT), "backend error: launch: io: " + enoent},
      {BackendError::connection("transport closed"), "backend error: connection: transport closed"},
      {BackendError::io(EPIPE), "backend error: io: Broken pipe (os error 32)"},
      {BackendError::json({"trailing characters", 1, 3}), "backend error: json: trailing characters at line 1 column 3"},
      {BackendError::protocol("bad reply"), "backend error: protocol: bad reply"},
  };
  for (const auto& c : cases) {
    auto e = CoreError::from_backend(c.error);
    // The kind is Backend even for io, json and protocol failures, although CoreError has kinds of
    // those names; only the text still tells the source.
    EXPECT_EQ(e.kind(), ErrorKind::Backend);
    EXPECT_EQ(e.text(), c.text);
  }

  // Errors compare by value, so two built separately from the same kind and strings are equal.
  EXPECT_EQ(invalid_box_model_error(), CoreError::protocol("DOM.getBoxModel", "Invalid box model"));
  EXPECT_EQ(invalid_box_model_error().text(), "protocol error (DOM.getBoxModel): Invalid box model");
  // An error can also be compared with a bare alternative of its variant. The extra parentheses
  // keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(CoreError::invalid_selector("x", "y"), (CoreError::InvalidSelector{"x", "y"}));
}

TEST(CoreError, DecodeErrorPassesBytesAndWrapsFailures) {
  // A successful decode passes through with its bytes unchanged; only the error side is converted.
  auto ok = decode_error(Bytes{1, 2, 3});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Bytes{1, 2, 3}));
  // The message gives the offending byte as a number, not as a character: '!' is 33 in ASCII, and
  // the 3 is its offset in the input.
  auto bad = decode_error(std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, 3, '!'}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "backend error: Decode: Invalid symbol 33, offset 3.");
}

}  // namespace
}  // namespace kestrune
