/*
 * Drives a transport over real socket pairs, with the test holding the far end. For reading, a
 * test sends raw bytes, closes its end and then drains the incoming queue, so the framing shows up
 * as a list of texts. For writing, messages go through the transport's writer and the test looks
 * at the bytes that arrive, or at the error once the far end is gone. The reading tests depend on
 * closing the far end before draining, because the end of the stream is what ends the queue.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <variant>

#include "backend/webkit/transport.hpp"
#include "backend/webkit/webkit_wire.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using webkit_test::Wire;

// Everything the reader queues until the stream ends: a value's JSON text, or
// "error: <text>".
std::vector<std::string> drain(rt::mpsc::Receiver<TransportItem>& rx) {
  // The receiver is passed as a pointer parameter, which is copied into the coroutine's frame. A
  // capture would live in the lambda object instead, and the coroutine would depend on that object
  // staying alive.
  return test_support::run([](rt::mpsc::Receiver<TransportItem>* rx) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // Ends when recv() gives an empty optional, which means the queue is closed and not merely
    // empty. With the far end still open this would go on waiting.
    while (auto item = co_await rx->recv()) {
      // Two layers: the outer optional says whether there was an item, the inner result whether it
      // is a value or an error.
      out.push_back(*item ? json::write(**item) : "error: " + item->error().text());
    }
    co_return out;
  }(&rx));
}

TEST(WebKitTransport, FramingTable) {
  const std::string big(20000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // one send each, then the end of the stream
    std::vector<std::string> items;
  };
  // The table fixes that a NUL ends a message wherever the receives happen to cut the stream, that
  // an empty message is dropped silently, that unended bytes still count as a message when the
  // stream ends, and that text which fails to parse becomes an error item without stopping the
  // reader. The 20 KB case is sent as pieces of about 7000, 7000 and 6000 bytes.
  const Case cases[] = {
      {"two in one receive", {std::string("{\"a\":1}\0{\"b\":2}\0", 16)}, {R"({"a":1})", R"({"b":2})"}},
      {"20 KB over several",
       {"{\"s\":\"" + big.substr(0, 7000), big.substr(7000, 7000), big.substr(14000) + std::string("\"}\0", 3)},
       {"{\"s\":\"" + big + "\"}"}},
      {"lone NUL", {std::string("\0", 1), std::string("[1]\0", 4)}, {"[1]"}},
      {"bytes then end", {"{\"tail\":true}"}, {R"({"tail":true})"}},
      {"non-JSON then good",
       {std::string("plain words\0", 12), std::string("{\"ok\":1}\0", 9)},
       {"error: json: expected value at line 1 column 1", R"({"ok":1})"}},
  };
  for (const auto& c : cases) {
    Wire w = Wire::make();
    Wire unused = Wire::make();  // the write side plays no part here
    auto t = WebKitTransport::create(std::move(w.ours), std::move(unused.ours));
    ASSERT_TRUE(t) << t.error();
    for (const auto& piece : c.writes) w.write_raw(piece);
    w.theirs.reset();
    auto items = drain(t->incoming);
    ASSERT_EQ(items.size(), c.items.size()) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Parse errors are compared by prefix, so the exact wording after it in the table is not
      // enforced.
      if (c.items[i].starts_with("error: json: ")) {
        EXPECT_TRUE(items[i].starts_with("error: json: ")) << c.name << ": " << items[i];
      } else {
        EXPECT_EQ(items[i], c.items[i]) << c.name;
      }
    }
  }
}

TEST(WebKitTransport, WritesSortedCompactTextAndNul) {
  Wire w = Wire::make();
  auto t = WebKitTransport::create(UniqueFd(::dup(w.ours.get())), std::move(w.ours));
  ASSERT_TRUE(t);
  nlohmann::json m = nlohmann::json::object();
  // Inserted out of order on purpose: nlohmann's default object keeps its keys sorted, so "id"
  // must come out before "method".
  m["method"] = "M";
  m["id"] = 1;
  m["params"] = nlohmann::json::object();
  ASSERT_TRUE(write_webkit_message(*t->writer, m));
  char buf[64] = {};
  ssize_t n = ::recv(w.theirs.get(), buf, sizeof buf, 0);
  // Both strings are built with a length, so the closing NUL is compared too: 33 characters of
  // JSON and the NUL make 34.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string("{\"id\":1,\"method\":\"M\",\"params\":{}}\0", 34));
}

TEST(WebKitTransport, WritingToAGonePeerFailsWithoutASignal) {
  Wire w = Wire::make();
  auto t = WebKitTransport::create(UniqueFd(::dup(w.ours.get())), std::move(w.ours));
  ASSERT_TRUE(t);
  // With the far end closed, a plain send would raise SIGPIPE and end the whole test program; the
  // write has to come back as an error instead.
  w.theirs.reset();
  auto r = write_webkit_message(*t->writer, nlohmann::json{{"id", 1}});
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<WebKitTransportError::Io>(r.error().value));
  EXPECT_TRUE(r.error().text().starts_with("io: Broken pipe")) << r.error().text();
  // The writer stays usable: the same failure again, not a closed writer.
  EXPECT_TRUE(write_webkit_message(*t->writer, nlohmann::json{{"id", 2}}).error().text().starts_with("io: "));
}

}  // namespace KESTRUNE_TEST_FILE
