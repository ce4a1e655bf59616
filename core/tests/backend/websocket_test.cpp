// The WebSocket client against peers: what a plain connection's own
// handshake accepts, bytes that come with the handshake's answer, and frames
// written straight to the socket beside messages queued for the writer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "backend/socket_outbox.hpp"
#include "backend/websocket.hpp"
#include "runtime/mpsc.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::run;
namespace asio = boost::asio;

// Messages a connection has read, waited for from the test's thread.
struct Inbox {
  // Guards messages: add() runs wherever the connection calls back, wait_for() on the test's
  // thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;
  void add(std::string_view data) {
    std::lock_guard lk(m);
    messages.emplace_back(data);
    cv.notify_all();
  }
  // Returns a copy taken under the lock. After 30 seconds it returns whatever has come, so a
  // missing message fails the caller's comparison instead of hanging the test.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return messages.size() >= count; });
    return messages;
  }
};

// The accept value of the WebSocket handshake: SHA-1 over the key joined with the protocol's fixed
// GUID, then base64.
std::string accept_for(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // The 20 digest bytes make 7 base64 groups of 4 characters, so 28. EVP_EncodeBlock also writes a
  // NUL after them, which falls on the string's own terminator.
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  return out;
}

// Serves one connection: reads the handshake request and writes, in one
// write, what `answer` makes of the request's key.
class RawPeer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor listens as soon
  // as it is constructed, so a client may connect before the thread reaches accept().
  explicit RawPeer(std::function<std::string(const std::string& key)> answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) return;
      std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      std::string key;
      // 19 is the length of "Sec-WebSocket-Key: ", and the value runs up to the next line end.
      // Without the header the key stays empty.
      if (auto at = text.find("Sec-WebSocket-Key: "); at != std::string::npos)
        key = text.substr(at + 19, text.find("\r\n", at) - at - 19);
      asio::write(socket, asio::buffer(answer(key)), ec);
      // Held open until the client goes.
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
    });
  }
  ~RawPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  // Declared before acceptor_, which is constructed on it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(WsConnection, PlainHandshakeChecksTheAnswerAndKeepsWhatCameWithIt) {
  const auto upgrade = [](const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string error;  // empty: the connection opens and reads the early message
  };
  // In the first case 0x81 is a final text frame and 0x05 its length. The literal is split after
  // \x05 because the "ea" of "early" would otherwise be read as more hex digits.
  const Case cases[] = {
      {"a message in the same write as the answer",
       [&](const std::string& key) { return upgrade(accept_for(key)) + "\x81\x05" "early"; }, ""},
      {"a refusal", [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
       "The WebSocket handshake was declined by the remote peer (404 Not Found)"},
      {"no upgrade",
       [&](const std::string& key) {
         // The accept value is right here, so the missing Upgrade header alone must cause the
         // refusal.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(key) +
                "\r\n\r\n";
       },
       "The WebSocket handshake answer does not upgrade the connection"},
      {"a wrong accept key", [&](const std::string&) { return upgrade(accept_for("another key")); },
       "The WebSocket handshake answer has a wrong Sec-WebSocket-Accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the connection and so destroyed after it: the peer's thread holds the socket
    // until the client closes, and the peer's destructor joins that thread.
    RawPeer peer(c.answer);
    auto ws = run(WsConnection::open(peer.url()));
    if (!c.error.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error(), c.error);
      continue;
    }
    ASSERT_TRUE(ws) << ws.error();
    Inbox inbox;
    auto [tx, rx] = rt::mpsc::channel<std::string>(4);
    // The callback holds inbox by reference while the connection runs in its own task, so the task
    // has to finish before inbox goes; the wait at the end sees to that.
    auto running = rt::spawn(ws->run(std::move(rx), [&](std::string_view data, bool) { inbox.add(data); }));
    // The client sends nothing and the peer writes once, so this message can come only from the
    // bytes that followed the handshake's answer.
    EXPECT_EQ(inbox.wait_for(1), std::vector<std::string>{"early"});
    // Every sender gone: the connection ends.
    { auto gone = std::move(tx); }
    EXPECT_TRUE(running.wait());
  }
}

TEST(WsConnection, FramesFromTheOutboxAndQueuedMessagesBothArrive) {
  test_support::LoopbackServer server;
  // The peer pings before it echoes, so the client meets a control frame ahead of its first
  // message and must carry on past it.
  server.set_ws_handler([](test_support::WsPeer& peer) {
    peer.ping();
    while (auto m = peer.read()) peer.send_text("echo:" + m->data);
  });
  auto ws = run(WsConnection::open(server.ws_url("/")));
  ASSERT_TRUE(ws) << ws.error();
  // Taken before run() starts and kept past its end, so the test can write beside the writer task
  // and also try a write after the connection is over.
  auto outbox = ws->outbox();
  ASSERT_TRUE(outbox);
  Inbox inbox;
  auto [tx, rx] = rt::mpsc::channel<std::string>(4);
  auto running = rt::spawn(ws->run(std::move(rx), [&](std::string_view data, bool) { inbox.add(data); }));
  // From this thread, straight to the socket; and through the writer task.
  ASSERT_TRUE(run(outbox_send(outbox, ws_text_frame("direct"))));
  ASSERT_TRUE(run(tx.send("queued")));
  // Above 65535 bytes, so the frame needs the 64-bit length form. Mixed up with bytes from the
  // writer task it would not come back whole.
  const std::string big(200000, 'b');
  ASSERT_TRUE(run(outbox_send(outbox, ws_text_frame(big))));
  auto seen = inbox.wait_for(3);
  // The direct and the queued message travel by different routes and may arrive in either order.
  // Sorting makes the comparison independent of that: "b" before "direct" before "queued".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"echo:" + big, "echo:direct", "echo:queued"}));
  { auto gone = std::move(tx); }
  // Dropping the last sender ends the run. Waiting for it here makes sure the late send below
  // meets a finished connection.
  EXPECT_TRUE(running.wait());
  // The connection has ended: the outbox writes nothing more.
  EXPECT_FALSE(run(outbox_send(outbox, ws_text_frame("late"))));
}

}  // namespace KESTRUNE_TEST_FILE
