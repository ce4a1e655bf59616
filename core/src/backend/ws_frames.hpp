#pragma once
// WebSocket framing as a client speaks it (RFC 6455, no extensions): frames
// written masked with a fresh key, and a reader that cuts the server's byte
// stream into messages and control frames, checking what the protocol and the
// size limits require.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::ws_frames {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// One whole frame (final, masked) carrying `payload`.
std::string client_frame(Opcode opcode, std::string_view payload);
// A close frame's payload: the code, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

// What the reader finds in the stream, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  // A whole data message (its fragments joined); text is valid UTF-8.
  virtual void message(std::string_view data, bool text) = 0;
  virtual void ping(std::string_view payload) = 0;
  // The peer's close frame: its code when it gave one.
  virtual void close(std::optional<std::uint16_t> code) = 0;
};

class Reader {
 public:
  // A message larger than `max_message`, or a frame larger than `max_frame`
  // (0: only the message limit), breaks the stream.
  Reader(std::size_t max_message, std::size_t max_frame);

  // Takes the next bytes of the stream and hands every frame they complete to
  // `sink`. What breaks the protocol or a limit ends the stream: its
  // description, then the same for every later call. Nothing is read after a
  // close frame.
  std::expected<void, std::string> feed(std::string_view bytes, Sink& sink);
  // Whether bytes of a frame or fragments of a message wait for more.
  bool partial() const { return !pending_.empty() || in_message_; }

 private:
  // The frame at the start of `bytes`: its length when it is whole, 0 when
  // more bytes are needed.
  std::expected<std::size_t, std::string> take_frame(std::string_view bytes, Sink& sink);

  std::size_t max_message_;
  std::size_t max_frame_;
  std::string pending_;  // bytes of a frame not yet whole
  std::string message_;  // fragments of a message not yet whole
  bool in_message_ = false;
  bool message_text_ = false;
  bool closed_ = false;
  std::optional<std::string> broken_;
};

}  // namespace kestrune::ws_frames
