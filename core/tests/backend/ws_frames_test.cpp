/*
 * Tests both directions of the WebSocket frame code without a socket. Client frames are taken
 * apart by a small independent decoder that checks the header and undoes the mask. For the reader,
 * frames are built by hand as a server would send them, fed to it whole or byte by byte, and its
 * callbacks are recorded as a list of tagged strings. That list and the error text are compared
 * together, so a test sees the order of delivery as well as what was delivered before a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/ws_frames.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::ws_frames;
using namespace std::string_literals;

// A frame as a server writes it: never masked.
std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  // The caller supplies the whole first byte, so a test can leave out the final bit, set reserved
  // bits or use an opcode that does not exist.
  std::string out(1, static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    // High byte first: a length of 300 is written as 126, 1, 44, since 1 * 256 + 44 = 300.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    // Eight bytes, the highest first. For 70000 (0x11170) the last three are 0x01, 0x11, 0x70 and
    // the five before them are zero.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return out + std::string(payload);
}

// The final bit of the first byte. kFin | 1 is a complete text message; a bare 1 opens a
// fragmented one, which frames with opcode 0 continue.
constexpr std::uint8_t kFin = 0x80;

// Writes the callbacks into one list, so that their order across kinds is tested too, such as a
// ping that comes between two fragments.
struct Recorder final : Sink {
  std::vector<std::string> seen;
  void message(std::string_view data, bool text) override { seen.push_back((text ? "text:" : "binary:") + std::string(data)); }
  void ping(std::string_view payload) override { seen.push_back("ping:" + std::string(payload)); }
  void close(std::optional<std::uint16_t> code) override {
    seen.push_back("close:" + (code ? std::to_string(*code) : std::string("none")));
  }
};

// The payload of a client frame, unmasked, with its opcode; checks the frame
// is final, masked and exactly as long as it says.
std::pair<std::uint8_t, std::string> unmask(std::string_view frame) {
  // Read as unsigned: a plain char may be negative from 0x80 up, which would spoil the lengths put
  // together below.
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  EXPECT_TRUE(b[0] & 0x80) << "final";
  EXPECT_TRUE(b[1] & 0x80) << "masked";
  // The offset of the masking key, which follows the length: 2, 4 or 10, by the length form used.
  std::size_t at = 2;
  std::uint64_t n = b[1] & 0x7f;
  if (n == 126) {
    n = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | b[2 + i];
    at = 10;
  }
  // Four key bytes, then the payload. The pointer looks into the caller's frame, and the payload
  // is copied out before it is unmasked.
  const unsigned char* key = b + at;
  at += 4;
  EXPECT_EQ(frame.size(), at + n);
  std::string payload(frame.substr(at));
  // XOR with the same key byte undoes the mask, and i & 3 runs through the four key bytes in turn.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return {static_cast<std::uint8_t>(b[0] & 0x0f), payload};
}

TEST(WsFrames, ClientFramesAreMaskedWithTheShortestLength) {
  // Each length form at its edges: 7 bits, 16 bits, 64 bits.
  for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'a');
    // A repeating alphabet instead of one letter, so bytes out of place would show in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::string frame = client_frame(Opcode::Text, payload);
    // The mask key adds 4 bytes to the header: 125 bytes of payload make a frame of 131, while 126
    // make one of 134.
    const std::size_t header = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
    EXPECT_EQ(frame.size(), header + 4 + size);
    auto [opcode, data] = unmask(frame);
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(data, payload);
  }
  auto [opcode, data] = unmask(client_frame(Opcode::Close, close_payload(1000, "bye")));
  EXPECT_EQ(opcode, 8);
  // 1000 is 0x03e8, high byte first. The literal is split because the "b" of "bye" would count as
  // a hex digit of the escape.
  EXPECT_EQ(data, "\x03\xe8" "bye"s);
  // A fresh key each time: the same text is not sent as the same bytes.
  EXPECT_NE(client_frame(Opcode::Text, "same text, another key"), client_frame(Opcode::Text, "same text, another key"));
}

TEST(WsFrames, ReaderCutsTheStreamIntoMessagesAndControlFrames) {
  const std::string big(70000, 'x');
  const std::string mid(300, 'y');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> seen;
    std::string error;  // empty: none
  };
  // Some rows need a closer look. \xc3 and \xa9 are one UTF-8 character, so a fragment must not be
  // rejected for ending halfway through it. 0x03e9 is close code 1001, and the frame after the
  // close is not delivered. In the masked frame 0x60 is "a" under the key byte 0x01, so the mask
  // bit is its sole fault. Strings with a NUL inside carry the s suffix, without which they would
  // end there.
  const Case cases[] = {
      {"two messages", server_frame(kFin | 1, "a") + server_frame(kFin | 2, "b\0c"s), {"text:a", "binary:b\0c"s}, ""},
      {"lengths of 16 and 64 bits", server_frame(kFin | 1, mid) + server_frame(kFin | 1, big), {"text:" + mid, "text:" + big}, ""},
      {"fragments with a ping between",
       server_frame(1, "he") + server_frame(kFin | 9, "p") + server_frame(0, "ll") + server_frame(kFin | 0, "o"),
       {"ping:p", "text:hello"},
       ""},
      {"a character cut between fragments", server_frame(1, "\xc3") + server_frame(kFin | 0, "\xa9"), {"text:\xc3\xa9"}, ""},
      {"pongs pass unseen", server_frame(kFin | 10, "x") + server_frame(kFin | 1, "a"), {"text:a"}, ""},
      {"close with a code ends the stream", server_frame(kFin | 8, "\x03\xe9") + server_frame(kFin | 1, "later"), {"close:1001"}, ""},
      {"close without a code", server_frame(kFin | 8, ""), {"close:none"}, ""},
      {"reserved bits", server_frame(kFin | 0x40 | 1, "a"), {}, "frame with reserved bits set"},
      {"a masked frame", "\x81\x81\x01\x02\x03\x04\x60"s, {}, "masked frame from the server"},
      {"an unknown opcode", server_frame(kFin | 3, "a"), {}, "frame with unknown opcode 3"},
      {"a fragmented ping", server_frame(9, "a"), {}, "fragmented control frame"},
      {"a long ping", server_frame(kFin | 9, std::string(126, 'p')), {}, "control frame longer than 125 bytes"},
      {"a continuation without a message", server_frame(kFin | 0, "a"), {}, "continuation frame without a message"},
      {"a message inside a message", server_frame(1, "a") + server_frame(kFin | 1, "b"), {}, "new message before the last one ended"},
      {"text that is not UTF-8", server_frame(kFin | 1, "a\xff"), {}, "text message that is not valid UTF-8"},
      {"binary need not be UTF-8", server_frame(kFin | 2, "a\xff"), {"binary:a\xff"}, ""},
      {"a one-byte close", server_frame(kFin | 8, "\x03"), {}, "close frame with a one-byte payload"},
      {"messages before an error are delivered", server_frame(kFin | 1, "ok") + server_frame(kFin | 3, ""), {"text:ok"},
       "frame with unknown opcode 3"},
  };
  for (const auto& c : cases) {
    // All at once and a byte at a time: the same frames, the same outcome.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ", at once"));
      // A new reader for every run, since it keeps partial frames and its failure between calls.
      // Messages may reach 1 MiB; a frame limit of 0 leaves the message limit to hold for frames.
      Reader reader(1 << 20, 0);
      Recorder sink;
      std::string error;
      if (bytewise) {
        for (char ch : c.stream) {
          // The view covers one loop variable that is gone by the next turn, so the reader has to
          // copy any byte it needs later.
          auto fed = reader.feed(std::string_view(&ch, 1), sink);
          if (!fed) {
            error = fed.error();
            break;
          }
        }
      } else if (auto fed = reader.feed(c.stream, sink); !fed) {
        error = fed.error();
      }
      // Compared even when an error is expected: messages completed before the fault must have
      // been delivered, and nothing after it.
      EXPECT_EQ(sink.seen, c.seen);
      EXPECT_EQ(error, c.error);
      if (!c.error.empty()) {
        // A broken stream stays broken.
        auto again = reader.feed(server_frame(kFin | 1, "a"), sink);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.error);
        EXPECT_EQ(sink.seen, c.seen);
      }
    }
  }
}

TEST(WsFrames, ReaderHoldsFramesAndMessagesToTheirLimits) {
  struct Case {
    const char* name;
    std::size_t max_message, max_frame;
    std::string stream;
    std::string error;
  };
  // The limits are inclusive: 10 bytes pass a frame limit of 10, and 11 do not. For messages the
  // fragments add up, so 10 + 10 passes a limit of 20 and one more byte breaks it, though each
  // frame is within its own limit.
  const Case cases[] = {
      {"a frame at the frame limit", 100, 10, server_frame(1, std::string(10, 'a')) + server_frame(kFin | 0, "b"), ""},
      {"a frame over it", 100, 10, server_frame(kFin | 1, std::string(11, 'a')), "frame of 11 bytes exceeds the limit of 10"},
      {"a message at the message limit", 20, 10,
       server_frame(1, std::string(10, 'a')) + server_frame(kFin | 0, std::string(10, 'b')), ""},
      {"a message over it in frames within theirs", 20, 10,
       server_frame(1, std::string(10, 'a')) + server_frame(0, std::string(10, 'b')) + server_frame(kFin | 0, "c"),
       "message exceeds the limit of 20 bytes"},
      {"no frame limit: the message limit holds for one frame", 20, 0, server_frame(kFin | 1, std::string(21, 'a')),
       "frame of 21 bytes exceeds the limit of 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.max_message, c.max_frame);
    Recorder sink;
    auto fed = reader.feed(c.stream, sink);
    EXPECT_EQ(fed ? std::string() : fed.error(), c.error);
    // A stream within the limits makes exactly one message. One that breaks them delivers nothing,
    // not even the fragments already accepted.
    EXPECT_EQ(sink.seen.size(), c.error.empty() ? 1u : 0u);
  }
}

}  // namespace KESTRUNE_TEST_FILE
