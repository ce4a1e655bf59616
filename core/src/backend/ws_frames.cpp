/*
 * Builds the masked frames a client sends and parses the unmasked frames a server sends, without
 * touching a socket. Reader::feed takes bytes in whatever pieces they arrive, cuts them into
 * frames through take_frame, and reports messages, pings and the close to the caller's Sink from
 * inside the call. Between calls the Reader keeps an incomplete frame in pending_ and the
 * fragments of an unfinished message in message_. Bytes must be fed in stream order, and both an
 * error and a close frame are final for that Reader.
 */
#include "backend/ws_frames.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/text.hpp"

namespace kestrune::ws_frames {

namespace {

constexpr std::uint8_t kFinal = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControl = 125;

// Bit 3 of the opcode marks a control frame: 8 close, 9 ping, 10 pong.
bool is_control(std::uint8_t opcode) { return opcode >= 8; }

// A masking key the server cannot guess.
std::array<unsigned char, 4> mask_key() {
  std::array<unsigned char, 4> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // Without the random source, a key from the clock still masks the frame.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(key.data(), &now, key.size());
  }
  return key;
}

std::uint64_t read_big_endian(const unsigned char* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

// The length field takes the shortest form: a 300-byte payload has 2 length bytes, so the frame is
// 2 + 2 + 4 + 300 = 308 bytes.
std::string client_frame(Opcode opcode, std::string_view payload) {
  const std::size_t size = payload.size();
  const std::size_t length_bytes = size <= 125 ? 0 : size <= 0xffff ? 2 : 8;
  std::string frame(2 + length_bytes + 4 + size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  out[0] = static_cast<unsigned char>(kFinal | static_cast<std::uint8_t>(opcode));
  out[1] = static_cast<unsigned char>(kMasked | (length_bytes == 0 ? size : length_bytes == 2 ? 126 : 127));
  // Most significant byte first: 300 is written as 0x01, then 0x2c.
  for (std::size_t i = 0; i < length_bytes; ++i) out[2 + i] = static_cast<unsigned char>(size >> (8 * (length_bytes - 1 - i)));
  const auto key = mask_key();
  unsigned char* at = out + 2 + length_bytes;
  std::memcpy(at, key.data(), key.size());
  at += key.size();
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t i = 0; i < size; ++i) at[i] = in[i] ^ key[i & 3];
  return frame;
}

// The code goes first in network byte order, so 1000 becomes 0x03 0xe8.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return payload;
}

Reader::Reader(std::size_t max_message, std::size_t max_frame)
    : max_message_(max_message), max_frame_(max_frame ? max_frame : max_message) {}

std::expected<void, std::string> Reader::feed(std::string_view bytes, Sink& sink) {
  // After a protocol error the frame boundaries are lost, so every later call repeats the first
  // error.
  if (broken_) return std::unexpected(*broken_);
  // Whole frames are read where they lie; only a frame cut by the end of the
  // bytes is kept for the next call.
  std::string_view input = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    input = pending_;
  }
  std::size_t at = 0;
  while (!closed_ && at < input.size()) {
    auto taken = take_frame(input.substr(at), sink);
    if (!taken) {
      broken_ = std::move(taken.error());
      pending_.clear();
      message_.clear();
      return std::unexpected(*broken_);
    }
    // Zero means the frame is still incomplete; it cannot be mistaken for a size, since a whole
    // frame has at least 2 bytes.
    if (*taken == 0) break;
    at += *taken;
  }
  if (closed_) {
    pending_.clear();
  } else if (pending_.empty()) {
    // Here input views the caller's bytes, so the unread tail is copied; in the branch below it
    // views pending_ itself, and only the consumed front is dropped.
    pending_.assign(input.substr(at));
  } else {
    pending_.erase(0, at);
  }
  return {};
}

// Returns the bytes used by one frame, 0 when more are needed, or the protocol error. Nothing is
// changed before the whole frame is there, so a cut frame can be parsed again from its start.
std::expected<std::size_t, std::string> Reader::take_frame(std::string_view bytes, Sink& sink) {
  if (bytes.size() < 2) return 0;
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool final = head[0] & kFinal;
  const std::uint8_t opcode = head[0] & 0x0f;
  if (head[0] & kReserved) return std::unexpected(std::string("frame with reserved bits set"));
  if (head[1] & kMasked) return std::unexpected(std::string("masked frame from the server"));
  if ((opcode > 2 && opcode < 8) || opcode > 10) return std::unexpected(fmt::format("frame with unknown opcode {}", opcode));
  std::size_t header = 2;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    header = 4;
    if (bytes.size() < header) return 0;
    length = read_big_endian(head + 2, 2);
  } else if (length == 127) {
    header = 10;
    if (bytes.size() < header) return 0;
    length = read_big_endian(head + 2, 8);
    if (length >> 63) return std::unexpected(std::string("frame length out of range"));
  }
  if (is_control(opcode)) {
    if (!final) return std::unexpected(std::string("fragmented control frame"));
    if (length > kMaxControl) return std::unexpected(std::string("control frame longer than 125 bytes"));
  } else {
    // The limits are tested on the announced length, before the payload arrives, so an oversized
    // frame is refused without being buffered.
    if (length > max_frame_) return std::unexpected(fmt::format("frame of {} bytes exceeds the limit of {}", length, max_frame_));
    const std::uint64_t so_far = opcode == 0 ? message_.size() : 0;
    if (so_far + length > max_message_)
      return std::unexpected(fmt::format("message exceeds the limit of {} bytes", max_message_));
    if (opcode == 0 && !in_message_) return std::unexpected(std::string("continuation frame without a message"));
    if (opcode != 0 && in_message_) return std::unexpected(std::string("new message before the last one ended"));
  }
  // The header is known to be complete here, so the subtraction cannot wrap.
  if (bytes.size() - header < length) return 0;
  const std::string_view payload = bytes.substr(header, static_cast<std::size_t>(length));
  const std::size_t size = header + static_cast<std::size_t>(length);

  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Ping:
      sink.ping(payload);
      return size;
    case Opcode::Pong:
      return size;
    case Opcode::Close: {
      if (payload.size() == 1) return std::unexpected(std::string("close frame with a one-byte payload"));
      // Makes feed stop after this frame; whatever follows a close is dropped.
      closed_ = true;
      std::optional<std::uint16_t> code;
      if (payload.size() >= 2) code = static_cast<std::uint16_t>(read_big_endian(head + header, 2));
      sink.close(code);
      return size;
    }
    default:
      break;
  }
  // A data frame: a whole message at once, or one more fragment.
  std::string_view data = payload;
  bool text = opcode == 1;
  if (opcode == 0) {
    // Control frames may come between fragments; they return above and leave message_ alone.
    message_.append(payload);
    if (!final) return size;
    data = message_;
    text = message_text_;
  } else if (!final) {
    in_message_ = true;
    message_text_ = text;
    message_.assign(payload);
    return size;
  }
  // Checked on the joined message, because a character may be split between two fragments.
  if (text && !text::is_utf8(data)) return std::unexpected(std::string("text message that is not valid UTF-8"));
  // For a fragmented message data views message_, so it is cleared only after the sink returns,
  // and the sink must copy what it keeps.
  sink.message(data, text);
  in_message_ = false;
  message_.clear();
  return size;
}

}  // namespace kestrune::ws_frames
