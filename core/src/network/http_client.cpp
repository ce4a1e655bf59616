// The HTTP client: libcurl's multi interface driven by the shared runtime, with
// redirects followed hop by hop and the sandbox checked before each hop and at
// every connect.
#include "network/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "runtime/oneshot.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::http {

namespace asio = boost::asio;

namespace {

// The initialiser of a local static runs once, even when several threads arrive together. Both
// HttpClient::create and CurlPool::make call this first, so global setup precedes the share and
// multi handles they make.
void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The cookie store every pool of one client sends and stores cookies through.
class CookieJar {
 public:
  // If the share handle cannot be made, share() stays null and configure leaves the cookie options
  // unset; requests still run, without a common store.
  CookieJar() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    // libcurl keeps this raw pointer for the lock callbacks, so the jar must stay at one address;
    // that is why copying is deleted.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  }
  ~CookieJar() {
    if (share_) curl_share_cleanup(share_);
  }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  CURLSH* share() const { return share_; }

 private:
  // Pools run on separate strands, so two threads can reach the cookies at once. Each kind of
  // shared data has its own mutex, and the modulo keeps the index inside the array.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieJar*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieJar*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// One request hop: its easy handle, what it sends and what it received.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::optional<ParsedUrl> url;  // the handle libcurl sends (CURLOPT_CURLU)
  bool block_metadata = false;
  bool block_private = false;
  // The two counters let fetch tell a policy refusal from an ordinary connection failure: it
  // blames the policy only when some address was blocked and none was allowed.
  int blocked_addresses = 0;
  int allowed_addresses = 0;
  HeaderPairs headers;
  Bytes body;
  std::array<char, CURL_ERROR_SIZE> error{};
  // Filled by perform, then used once on the pool's strand, by add when the transfer cannot start
  // or by finish_done when it ends.
  rt::oneshot::Sender<CURLcode> done;
  // Streamed requests: the body goes here instead of into `body`. Held by value: a
  // callback already queued when the request is abandoned still finds it.
  BodySink sink;
  // Separates a refusal by the sink from other write errors, since libcurl reports both with the
  // same code.
  bool sink_refused = false;
  bool head_done = false;  // a final response head has arrived

  Transfer() : easy(curl_easy_init()) {}
  ~Transfer() {
    // The easy handle goes first, because it still refers to the lists freed below and to the
    // members destroyed after this body.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // libcurl may call this many times for one body. The return value must equal the bytes offered;
  // another count makes the transfer fail.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->sink) return t->to_sink(data, size * count);
    t->body.insert(t->body.end(), reinterpret_cast<std::uint8_t*>(data),
                   reinterpret_cast<std::uint8_t*>(data) + size * count);
    return size * count;
  }

  std::size_t to_sink(const char* data, std::size_t n) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect that will be followed is nobody's business.
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect) {
      // Reporting the bytes as consumed drops them without stopping the transfer. A redirect
      // status without a location is not followed, so its body does reach the sink.
      for (const auto& [k, v] : headers)
        if (k == "location") return n;
    }
    if (!sink(static_cast<std::uint16_t>(status), std::string_view(data, n))) {
      sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // Called with one complete header line at a time. The data has no terminating zero, so it is
  // handled through its length.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // A blank line ends each head, interim ones included. Status 100 or 103 leaves the flag
      // unset, so a later failure still counts as one before the response.
      if (status >= 200) t->head_done = true;
      return size * count;
    }
    if (line.starts_with("HTTP/")) {
      // A new response (an interim one, or the next one): only the last one's headers count.
      t->headers.clear();
      return size * count;
    }
    auto colon = line.find(':');
    // The status line was handled above; other lines without a name before the colon are ignored.
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string name(line.substr(0, colon));
    // Names are stored in lower case, which is what lets to_sink and header_value compare with
    // "location" directly. Adding 32 turns 'L' (76) into 'l' (108).
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // One byte outside printable ASCII, tab excepted, empties the whole value but keeps the name.
    // A value holding "é" arrives as bytes 0xc3 0xa9 and is stored as an empty string.
    bool visible = true;
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
    t->headers.emplace_back(std::move(name), visible ? std::string(value) : std::string());
    return size * count;
  }

  // Every address libcurl is about to connect to passes here, the resolved ones
  // and literals alike: a blocked one is refused and libcurl tries the next.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    // Without a blocking flag the address is not decoded, only counted.
    if (t->block_metadata || t->block_private) {
      std::optional<asio::ip::address> ip;
      if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied without
        // swapping.
        std::memcpy(b.data(), &in->sin_addr, 4);
        ip = asio::ip::address_v4(b);
      } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        ip = asio::ip::address_v6(b);
      }
      // An address of another family leaves ip empty and is refused, because it cannot be judged
      // against the policy.
      if (!ip || is_blocked_ip(*ip, t->block_metadata, t->block_private)) {
        ++t->blocked_addresses;
        return CURL_SOCKET_BAD;
      }
    }
    ++t->allowed_addresses;
    // The close-on-exec flag keeps the socket from leaking into child processes.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// One connection pool: a multi handle whose sockets and timer are watched on a
// strand of the shared runtime. Every libcurl call on the multi handle runs there.
class CurlPool : public std::enable_shared_from_this<CurlPool> {
 public:
  // Returns null when libcurl cannot create a multi handle. Pools must be held by shared_ptr,
  // since the callbacks take weak references from this; the private constructor leaves this
  // function as the way to make one.
  static std::shared_ptr<CurlPool> make() {
    init_curl_once();
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    auto pool = std::shared_ptr<CurlPool>(new CurlPool(multi));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlPool::on_socket);
    // A raw pointer is enough here: the destructor cleans up the multi handle before the pool's
    // members disappear.
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, pool.get());
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlPool::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, pool.get());
    return pool;
  }

  // The order matters. Easy handles leave the multi handle before they are freed, and the multi
  // handle is cleaned up while watches_ still exists, because closing cached connections calls
  // on_close_socket, which looks there. Whatever is left is then released without being closed.
  ~CurlPool() {
    for (auto& [easy, t] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    curl_multi_cleanup(multi_);
    for (auto& [fd, w] : watches_) release(*w);
  }

  // Sockets this pool's connections close pass through here, so their watch
  // is gone before the descriptor number can be reused.
  static int on_close_socket(void* self, curl_socket_t fd) {
    static_cast<CurlPool*>(self)->forget(fd);
    return ::close(fd);
  }

  // Runs one transfer and resumes with its result. The caller may be on another thread, so the
  // multi handle is not touched here; work is posted to the strand. The posted handlers hold both
  // the pool and the transfer, keeping them alive until they have run.
  rt::Task<CURLcode> perform(std::shared_ptr<Transfer> t) {
    auto self = shared_from_this();
    auto [tx, rx] = rt::oneshot::channel<CURLcode>();
    // The sender must be in place before add is posted, because add can report a failure at once.
    t->done = std::move(tx);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlPool::on_close_socket);
    // The pool is passed rather than the transfer, since a connection kept for reuse outlives the
    // transfer that opened it.
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    asio::post(strand_, [self, t] { self->add(t); });
    std::expected<CURLcode, rt::Closed> r;
    try {
      r = co_await rx.recv();
    } catch (...) {
      // The request was abandoned: take the transfer out of the pool.
      asio::post(strand_, [self, t] { self->remove(t->easy); });
      throw;
    }
    // A channel closed without a result is reported as an aborted transfer.
    co_return r ? *r : CURLE_ABORTED_BY_CALLBACK;
  }

 private:
  // The wait state of one socket. wanted holds what libcurl last asked for; reading and writing
  // mark waits already in flight, so that arm does not start a second one.
  struct Watch {
    explicit Watch(rt::Executor ex) : descriptor(std::move(ex)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
  };

  explicit CurlPool(CURLM* multi)
      : strand_(rt::make_strand()), timer_(strand_), multi_(multi) {}

  // Cancelling makes pending waits complete with an error. The descriptor is then given up rather
  // than closed, because the socket belongs to libcurl and on_close_socket closes it.
  static void release(Watch& w) {
    boost::system::error_code ec;
    w.descriptor.cancel(ec);
    if (w.descriptor.is_open()) (void)w.descriptor.release();
  }

  // A socket may be reported both as removed and as closed, so an unknown number is not an error.
  void forget(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    release(*it->second);
    watches_.erase(it);
  }

  // libcurl calls this from inside its own functions on the strand, to say which events it wants
  // for a socket. The first call for a socket creates its watch and later calls change it.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* pool = static_cast<CurlPool*>(self);
    if (what == CURL_POLL_REMOVE) {
      pool->forget(fd);
      return 0;
    }
    auto& w = pool->watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(pool->strand_);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) {
        // Removes the slot that the lookup created, so that no empty watch remains; -1 tells
        // libcurl that the callback failed.
        pool->watches_.erase(fd);
        return -1;
      }
    }
    w->wanted = what;
    pool->arm(fd, w);
    return 0;
  }

  // libcurl keeps a single timer per multi handle and a negative timeout deletes it. Setting a new
  // expiry cancels the earlier wait. Even a timeout of 0 goes through the strand, because libcurl
  // must not be called again from within its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* pool = static_cast<CurlPool*>(self);
    if (timeout_ms < 0) {
      pool->timer_.cancel();
      return 0;
    }
    pool->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // A weak reference, so that a pending timer does not keep an otherwise unused pool alive.
    std::weak_ptr<CurlPool> weak = pool->weak_from_this();
    pool->timer_.async_wait(asio::bind_executor(pool->strand_, [weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto p = weak.lock()) p->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Starts the waits that are wanted and not yet running. CURL_POLL_INOUT is 3, the bits for in
  // (1) and out (2) together, so it starts both. The waits report readiness only; libcurl does the
  // reading and writing itself.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    std::weak_ptr<CurlPool> weak = weak_from_this();
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::bind_executor(strand_, [weak, fd, w](boost::system::error_code ec) {
                                 // Cleared before the error test, so a cancelled wait does not
                                 // leave the direction marked as busy. The handler's own share of
                                 // w keeps this write valid after the watch has left the map.
                                 w->reading = false;
                                 if (ec) return;
                                 if (auto p = weak.lock()) p->ready(fd, w, CURL_CSELECT_IN);
                               }));
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               asio::bind_executor(strand_, [weak, fd, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (ec) return;
                                 if (auto p = weak.lock()) p->ready(fd, w, CURL_CSELECT_OUT);
                               }));
    }
  }

  // A queued event may arrive after its socket was closed and the number given to a new one.
  // Comparing the watch pointer, not just the number, drops such stale events.
  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int event) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second != w) return;
    act(fd, event);
    // act may have erased or replaced the watch, so the earlier iterator cannot be used. Each wait
    // fires once and must be started again here; arm skips a direction that on_socket has already
    // restarted.
    it = watches_.find(fd);
    if (it != watches_.end() && it->second == w) arm(fd, w);
  }

  // The timer and the sockets both drive libcurl through here, so finished transfers are collected
  // after every step. The timer passes CURL_SOCKET_TIMEOUT in place of a socket.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    finish_done();
  }

  // The map takes its share before libcurl sees the handle, so the raw pointers inside it stay
  // valid. Nothing is sent yet: adding the handle makes libcurl set its timer, and the work starts
  // when that fires.
  void add(const std::shared_ptr<Transfer>& t) {
    running_.emplace(t->easy, t);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      running_.erase(t->easy);
      t->done.send(CURLE_FAILED_INIT);
    }
  }

  void remove(CURL* easy) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    // This copy keeps the transfer alive past the erase; otherwise the easy handle could be freed
    // while still attached to the multi handle.
    auto t = it->second;
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
  }

  // Drains every completion message, as one step can finish several transfers.
  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      // Copied now, because the message is no longer valid once its handle has been removed.
      CURLcode code = msg->data.result;
      if (it == running_.end()) continue;
      auto t = it->second;
      running_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      // Sent last: the waiting coroutine may resume on another thread and use or drop the
      // transfer, so the pool must be done with it.
      t->done.send(code);
    }
  }

  // Declared before timer_, which is built from it. The maps below have no lock of their own and
  // rely on being used on this strand.
  rt::Executor strand_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

// What a pool's requests are held to.
struct PoolSettings {
  std::uint32_t redirect_limit = 10;
  std::optional<NetworkPolicy> policy;  // active policies only
};

struct Pool {
  std::shared_ptr<CurlPool> curl;
  PoolSettings settings;
};

// Setting bit 0x20 folds upper case onto lower case, 'A' (0x41) to 'a' (0x61), so one range test
// covers both.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// An empty string is not a token. The colon is not among the accepted characters, which is how the
// HAR reader comes to drop names such as ":status".
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

namespace {

// application/x-www-form-urlencoded, as the URL standard writes it.
std::string form_encode(const HeaderPairs& pairs) {
  auto encode = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '*' || c == '-' || c == '.' ||
          c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // The high four bits give the first digit and the low four the second: '/' is 0x2F and
        // becomes "%2F". A literal plus becomes "%2B", so it is not mistaken for a space.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even an empty name and value write "=", so an empty string here means the first pair.
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

// Plain joining, not the URL standard's resolution: with a base ending in "/api/", both "v1" and
// "/v1" end in "/api/v1". Without a base the text is returned as it is, and a relative one fails
// later when parsed.
std::string join_url(const std::optional<std::string>& base, const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://") || !base) return url;
  std::string_view b = *base;
  while (b.ends_with('/')) b.remove_suffix(1);
  if (url.starts_with('/')) return std::string(b) + url;
  return std::string(b) + "/" + url;
}

// Patterns are sorted so that the same set in another order finds the same pool. Patterns b and a
// with metadata blocked, private addresses allowed and no limit given make "a,b|true|false|-".
std::string policy_key(const NetworkPolicy& p, std::optional<std::uint32_t> max_redirects) {
  std::string patterns;
  if (p.allow_net) {
    auto sorted = *p.allow_net;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i) patterns += ',';
      patterns += sorted[i];
    }
  }
  return fmt::format("{}|{}|{}|{}", patterns, p.block_metadata, p.block_private,
                     max_redirects ? std::to_string(*max_redirects) : std::string("-"));
}

// to_sink tests the same five codes to discard the bodies of followed redirects, so the two lists
// have to change together. Codes such as 300 and 304 are ordinary responses.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Shared by running requests, which take their own reference and so can outlast the client object.
// Each map has its own mutex, and the pool maps gain a slot for each new key without giving any
// up.
struct HttpClient::State {
  HttpClientOptions options;
  std::shared_ptr<CookieJar> jar;
  std::shared_ptr<CurlPool> default_pool;
  std::mutex redirect_mutex;
  std::map<std::uint32_t, std::shared_ptr<CurlPool>> by_redirect_limit;
  std::mutex policy_mutex;
  std::map<std::string, std::shared_ptr<CurlPool>> by_policy;
  std::mutex names_mutex;
  std::map<std::string, std::vector<std::string>> names;
};

HttpClient HttpClient::create(HttpClientOptions options) {
  init_curl_once();
  auto st = std::make_shared<State>();
  st->options = std::move(options);
  st->jar = std::make_shared<CookieJar>();
  // A pool that could not be made is not reported here; fetch and stream_get find the null pointer
  // and return an error.
  st->default_pool = CurlPool::make();
  return HttpClient(std::move(st));
}

// Replaces the table as a whole. Requests under way look it up again for each hop, so a later hop
// can already see the new names.
void HttpClient::set_name_table(std::map<std::string, std::vector<std::string>> table) {
  std::lock_guard lock(state_->names_mutex);
  state_->names = std::move(table);
}

std::size_t HttpClient::redirect_client_count() const {
  std::lock_guard lock(state_->redirect_mutex);
  return state_->by_redirect_limit.size();
}

std::size_t HttpClient::policy_client_count() const {
  std::lock_guard lock(state_->policy_mutex);
  return state_->by_policy.size();
}

namespace {

// The pointers refer to variables of fetch and are needed only while configure runs, as the body
// and header text are copied into libcurl.
struct HopSetup {
  const std::string* method;
  const HeaderPairs* headers;
  const std::optional<std::string>* body;
  bool verify = true;
  const NetworkPolicy* policy = nullptr;
  std::optional<std::chrono::milliseconds> remaining;
  std::vector<std::string> resolve;  // name-table entries "host:port:addr,addr"
};

// The easy handle of one hop; its failure is the cause text.
std::expected<void, std::string> configure(Transfer& t, const HopSetup& s, CookieJar& jar) {
  CURL* e = t.easy;
  if (!e) return std::unexpected(std::string("could not create a transfer"));
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl uses this handle without copying it, so each Transfer owns a clone and fetch can move
  // on to the next URL independently.
  curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(t.url->handle()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to fetch, which checks the target, the limit and the credentials before it
  // starts another hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  if (jar.share()) {
    // Every pool attaches to the same store, so a cookie set by one hop is there for the next,
    // whichever pool carries it.
    curl_easy_setopt(e, CURLOPT_SHARE, jar.share());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }
  if (!s.verify) {
    // The certificate chain and the host name are separate checks; leaving either on would still
    // reject a mismatched certificate.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (s.policy) {
    // A sandboxed request goes straight to its host: no proxy from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Copied into the transfer because on_open_socket receives only that pointer.
    t.block_metadata = s.policy->block_metadata;
    t.block_private = s.policy->block_private;
  }
  // libcurl reads a timeout of 0 as no limit, so the value is kept at 1 ms or more.
  if (s.remaining) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, s.remaining->count())));

  const std::string& method = *s.method;
  bool has_content_type = false;
  for (const auto& [name, value] : *s.headers) {
    if (text::ascii_iequal(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // A name without a value removes libcurl's own header, so larger bodies are sent without first
  // waiting for a 100 response.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (text::ascii_iequal(method, "HEAD")) {
    // Tells libcurl not to wait for a body, which a plain change of the method word would not do.
    // Another spelling such as "head" is still sent as the caller wrote it.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (method != "HEAD") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (*s.body) {
    const std::string& body = **s.body;
    // The size must be set before the copy. Without it libcurl would measure the body up to its
    // first zero byte and cut binary data short.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // Setting a body makes the request a POST; this replaces the word, so that PUT, PATCH or even
    // GET can carry one.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl would add a form content type of its own.
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (!s.resolve.empty()) {
    curl_slist* list = nullptr;
    for (const auto& r : s.resolve) list = curl_slist_append(list, r.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, list);
    t.resolve_list = list;
  }
  return {};
}

// The pool is made under the lock, so simultaneous callers with the same limit share one. A failed
// attempt leaves an empty slot, which the next call tries to fill again and redirect_client_count
// already counts.
std::shared_ptr<CurlPool> pool_for_limit(HttpClient::State& st, std::uint32_t limit) {
  std::lock_guard lock(st.redirect_mutex);
  auto& slot = st.by_redirect_limit[limit];
  if (!slot) slot = CurlPool::make();
  return slot;
}

std::shared_ptr<CurlPool> pool_for_policy(HttpClient::State& st, const std::string& key) {
  std::lock_guard lock(st.policy_mutex);
  auto& slot = st.by_policy[key];
  if (!slot) slot = CurlPool::make();
  return slot;
}

// The name-table entries for a host and port, in libcurl's "host:port:addr,addr" form.
std::vector<std::string> resolve_entries(HttpClient::State& st, const ParsedUrl& url) {
  std::lock_guard lock(st.names_mutex);
  if (st.names.empty()) return {};
  auto it = st.names.find(url.host());
  if (it == st.names.end() || it->second.empty()) return {};
  std::string entry = fmt::format("{}:{}:", it->first, url.port());
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    if (i) entry += ',';
    const auto& a = it->second[i];
    // An address containing a colon is IPv6 and needs brackets to stand apart from the separators:
    // "::1" becomes "[::1]". Addresses from the table still pass on_open_socket, so the sandbox
    // applies to them too.
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return {entry};
}

// The port is part of the key, so a redirect between two ports of one host counts as a change of
// origin.
std::string same_origin_key(const ParsedUrl& url) {
  std::string scheme = url.scheme();
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return scheme + "://" + url.host() + ":" + url.port();
}

CoreError request_failed(std::string_view shown, std::string_view cause) {
  return CoreError::backend(fmt::format("request to {} failed: {}", shown, cause));
}

// Compares exactly, so the name must be given in lower case, as on_header stores it. The first of
// several equal names wins.
std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

// Checks and prepares everything before the first byte is sent, then runs one transfer per hop
// until a response is not a followed redirect. Method, headers and body are local variables that a
// redirect may change for the hops after it. Failures name the URL first asked for, in redacted
// form.
rt::Task<Result<FetchResponse>> HttpClient::fetch(std::string url, std::optional<RequestOptions> options) const {
  std::shared_ptr<State> st = state_;
  RequestOptions o = options ? std::move(*options) : RequestOptions{};

  // Kept apart from method, which a redirect may turn into GET; the status error at the end names
  // the method the caller asked for.
  const std::string requested_method = o.method.value_or("GET");
  std::string method = requested_method;
  if (!is_token(method)) co_return std::unexpected(CoreError::backend(fmt::format("invalid HTTP method: {}", method)));

  std::string joined = join_url(st->options.base_url, url);
  std::string shown = redact_url(joined);
  // Points into o, which lives in the coroutine frame until the request ends. An inactive policy
  // is treated as none.
  const NetworkPolicy* policy = (o.policy && o.policy->active()) ? &*o.policy : nullptr;
  std::uint32_t limit = o.max_redirects.value_or(10);

  std::optional<ParsedUrl> parsed;
  std::shared_ptr<CurlPool> pool;
  if (policy) {
    auto p = ParsedUrl::parse(joined);
    if (!p && p.error() == curl_url_strerror(CURLUE_NO_HOST))
      co_return std::unexpected(CoreError::backend("request to a URL with no host is not permitted"));
    if (!p) {
      co_return std::unexpected(CoreError::backend(fmt::format(
          "request to invalid/relative URL \"{}\" is not permitted by the sandbox network policy", shown)));
    }
    if (auto refusal = check_url_allowed(*p, *policy)) co_return std::unexpected(CoreError::backend(*refusal));
    parsed = std::move(*p);
    pool = pool_for_policy(*st, policy_key(*policy, o.max_redirects));
    // A sandboxed request never falls back to a pool without the sandbox.
    if (!pool) co_return std::unexpected(request_failed(shown, "the sandboxed HTTP client could not be built"));
  } else {
    // An explicit limit gets a pool of its own even when it equals the default of 10.
    pool = o.max_redirects ? pool_for_limit(*st, *o.max_redirects) : st->default_pool;
    if (!pool) co_return std::unexpected(request_failed(shown, "the HTTP client could not be built"));
  }

  // Headers: the client's, then the request's; nothing is sent when one is unusable.
  HeaderPairs headers = st->options.extra_http_headers;
  // The lists are joined, not merged: a name present in both stays in the list twice.
  if (o.headers) headers.insert(headers.end(), o.headers->begin(), o.headers->end());
  for (const auto& [name, value] : headers) {
    // The explicit length of 3 is needed, since the literal would otherwise end at its zero byte
    // and that character would not be looked for.
    bool value_ok = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!is_token(name) || !value_ok)
      co_return std::unexpected(request_failed(shown, fmt::format("invalid header name or value: \"{}\"", name)));
  }
  auto has_header = [&headers](std::string_view name) {
    for (const auto& [k, v] : headers)
      if (text::ascii_iequal(k, name)) return true;
    return false;
  };

  std::optional<std::string> body;
  // When several kinds of body are given, json wins over form and form over body. A raw body gets
  // no content type here.
  if (o.json) {
    body = json::write(*o.json);
    if (!has_header("content-type")) headers.emplace_back("Content-Type", "application/json");
  } else if (o.form) {
    body = form_encode(*o.form);
    if (!has_header("content-type")) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (o.body) {
    body = std::move(o.body);
  }

  std::optional<rt::Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout = o.timeout ? o.timeout : st->options.timeout;
  // Limits beyond a few decades are no limit (and would overflow the clock).
  if (timeout && *timeout > std::chrono::hours(24 * 365 * 30)) timeout.reset();
  // One deadline covers all hops: with 30 s allowed and 20 s spent on the first, a redirect has 10
  // s left.
  if (timeout) deadline = rt::Clock::now() + *timeout;

  if (!parsed) {
    auto p = ParsedUrl::parse(joined);
    if (!p) co_return std::unexpected(request_failed(shown, p.error()));
    parsed = std::move(*p);
  }
  if (o.params && !o.params->empty()) {
    CURLU* h = static_cast<CURLU*>(parsed->handle());
    std::string query;
    char* existing = nullptr;
    if (curl_url_get(h, CURLUPART_QUERY, &existing, 0) == CURLUE_OK && existing) {
      query = existing;
      curl_free(existing);
    }
    if (!query.empty()) query += '&';
    // Parameters are added to a query already in the URL, not put in its place: "a=1" with b set
    // to "2 3" gives "a=1&b=2+3". They are encoded here, so the set call below is not asked to
    // encode. Redirect targets do not get them again.
    query += form_encode(*o.params);
    auto rc = curl_url_set(h, CURLUPART_QUERY, query.c_str(), 0);
    if (rc != CURLUE_OK) co_return std::unexpected(request_failed(shown, curl_url_strerror(rc)));
  }

  const std::string first_origin = same_origin_key(*parsed);
  bool credentials_dropped = false;
  std::uint32_t hops = 0;
  for (;;) {
    HopSetup setup;
    setup.method = &method;
    setup.headers = &headers;
    setup.body = &body;
    setup.verify = !st->options.ignore_https_errors;
    setup.policy = policy;
    setup.resolve = resolve_entries(*st, *parsed);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - rt::Clock::now());
      if (left.count() <= 0)
        co_return std::unexpected(request_failed(shown, fmt::format("timed out after {} ms", timeout->count())));
      setup.remaining = left;
    }
    // A fresh transfer per hop keeps headers, body and counters of earlier hops out of the result;
    // open connections are reused through the pool.
    auto t = std::make_shared<Transfer>();
    t->url = parsed->clone();
    if (auto configured = configure(*t, setup, *st->jar); !configured)
      co_return std::unexpected(request_failed(shown, configured.error()));

    CURLcode code = co_await pool->perform(t);
    if (code != CURLE_OK) {
      std::string cause;
      if (code == CURLE_OPERATION_TIMEDOUT && timeout) {
        cause = fmt::format("timed out after {} ms", timeout->count());
      } else if (t->blocked_addresses > 0 && t->allowed_addresses == 0 &&
                 (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)) {
        cause = "all resolved addresses blocked by sandbox network policy";
      } else if (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE) {
        std::string detail = t->error[0] ? std::string(t->error.data()) : std::string(curl_easy_strerror(code));
        // With part of a response already received, the failure is reported as one of reading the
        // body; otherwise it is still a failed request.
        if (t->headers.empty() && t->body.empty()) {
          cause = detail;
        } else {
          co_return std::unexpected(CoreError::backend(fmt::format("read response body: {}", detail)));
        }
      } else {
        cause = t->error[0] ? std::string(t->error.data()) : std::string(curl_easy_strerror(code));
      }
      co_return std::unexpected(request_failed(shown, cause));
    }

    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    auto location = header_value(t->headers, "location");
    // With a limit of 0 the redirect response itself is returned, not an error.
    if (is_followed_redirect(status) && location && limit > 0) {
      auto next = parsed->clone();
      // Setting a URL on a handle that already has one resolves a relative location against it.
      // The flag lets unknown schemes through, so that the checks below can refuse them by name.
      auto rc = curl_url_set(static_cast<CURLU*>(next.handle()), CURLUPART_URL, location->c_str(),
                             CURLU_NON_SUPPORT_SCHEME);
      if (rc != CURLUE_OK)
        co_return std::unexpected(
            request_failed(shown, fmt::format("invalid redirect location \"{}\": {}", redact_url(*location),
                                              curl_url_strerror(rc))));
      if (policy) {
        if (auto refusal = check_url_allowed(next, *policy)) co_return std::unexpected(request_failed(shown, *refusal));
      } else {
        std::string scheme = next.scheme();
        for (auto& c : scheme)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (scheme != "http" && scheme != "https")
          co_return std::unexpected(
              request_failed(shown, fmt::format("redirect to scheme \"{}\" is not followed", scheme)));
      }
      // With a limit of 2, the third redirect raises the count to 3 and fails.
      if (++hops > limit)
        co_return std::unexpected(request_failed(shown, fmt::format("too many redirects (max {})", limit)));
      // Only 307 and 308 repeat the method and body. The content type goes with the body, as it
      // would describe nothing.
      if ((status == 301 || status == 302 || status == 303) && !text::ascii_iequal(method, "HEAD")) {
        method = "GET";
        if (body) {
          body.reset();
          std::erase_if(headers, [](const auto& h) { return text::ascii_iequal(h.first, "content-type"); });
        }
      }
      // Each target is compared with the first origin, not the previous hop. The headers are
      // erased from the list, so they stay gone even if a later redirect leads back.
      if (!credentials_dropped && same_origin_key(next) != first_origin) {
        credentials_dropped = true;
        std::erase_if(headers, [](const auto& h) {
          return text::ascii_iequal(h.first, "authorization") || text::ascii_iequal(h.first, "proxy-authorization") ||
                 text::ascii_iequal(h.first, "cookie");
        });
      }
      parsed = std::move(next);
      continue;
    }

    FetchResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.status_text = std::string(reason_phrase(response.status));
    response.url = parsed->text();
    response.headers = std::move(t->headers);
    response.body = std::move(t->body);
    if (o.fail_on_status_code.value_or(false) && (status < 200 || status > 299)) {
      co_return std::unexpected(CoreError::backend(
          fmt::format("{} {} failed: {} {}", requested_method, shown, response.status, response.status_text)));
    }
    co_return response;
  }
}

// Fetches with GET and passes the body to the sink as it arrives. It uses the default pool but not
// the client's base URL, extra headers, cookies or name table. The sink also receives the bodies
// of error statuses such as 404, so it has to look at the status it is given.
rt::Task<std::expected<StreamHead, StreamError>> HttpClient::stream_get(std::string url, StreamOptions o,
                                                                        BodySink sink) const {
  using Stage = StreamError::Stage;
  auto fail = [](Stage stage, std::string text) { return std::unexpected(StreamError{stage, std::move(text)}); };
  std::shared_ptr<State> st = state_;
  std::shared_ptr<CurlPool> pool = st->default_pool;
  if (!pool) co_return fail(Stage::Request, "the HTTP client could not be built");

  auto first = ParsedUrl::parse(url);
  if (!first) co_return fail(Stage::Request, first.error());
  std::optional<ParsedUrl> parsed = std::move(*first);
  if (o.check) {
    // The null pointer marks the starting URL; redirects pass the current URL as well, so the
    // check can compare the two.
    if (auto refusal = o.check(nullptr, *parsed)) co_return fail(Stage::Request, *refusal);
  }
  std::optional<rt::Clock::time_point> deadline;
  if (o.total_timeout) deadline = rt::Clock::now() + *o.total_timeout;

  std::uint32_t hops = 0;
  for (;;) {
    auto t = std::make_shared<Transfer>();
    t->url = parsed->clone();
    t->sink = sink;
    CURL* e = t->easy;
    if (!e) co_return fail(Stage::Request, "could not create a transfer");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(t->url->handle()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    if (o.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, o.connect_timeout->count())));
    if (o.stall_timeout) {
      // libcurl counts this in whole seconds, so milliseconds round up: 1500 gives 2499 / 1000 =
      // 2. The minimum of 1 matters because 0 would turn the stall check off.
      long secs = static_cast<long>((o.stall_timeout->count() + 999) / 1000);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, secs));
    }
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - rt::Clock::now());
      if (left.count() <= 0) co_return fail(Stage::Request, fmt::format("timed out after {} ms", o.total_timeout->count()));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    CURLcode code = co_await pool->perform(t);
    if (code != CURLE_OK) {
      // Tested first, because libcurl's own code would only say that writing failed.
      if (t->sink_refused) co_return fail(Stage::Sink, "the body could not be stored");
      std::string cause = t->error[0] ? std::string(t->error.data()) : std::string(curl_easy_strerror(code));
      // The total, stall and connect timeouts share one code. The clock singles out the total one,
      // and a received head points to a stall; a connect timeout keeps libcurl's text.
      if (code == CURLE_OPERATION_TIMEDOUT && deadline && rt::Clock::now() >= *deadline)
        cause = fmt::format("timed out after {} ms", o.total_timeout->count());
      else if (code == CURLE_OPERATION_TIMEDOUT && o.stall_timeout && t->head_done)
        cause = fmt::format("no data received for {} ms", o.stall_timeout->count());
      co_return fail(t->head_done ? Stage::Body : Stage::Request, std::move(cause));
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    auto location = header_value(t->headers, "location");
    if (is_followed_redirect(status) && location) {
      auto next = parsed->clone();
      auto rc = curl_url_set(static_cast<CURLU*>(next.handle()), CURLUPART_URL, location->c_str(),
                             CURLU_NON_SUPPORT_SCHEME);
      if (rc != CURLUE_OK)
        co_return fail(Stage::Request, fmt::format("invalid redirect location \"{}\": {}", redact_url(*location),
                                                   curl_url_strerror(rc)));
      std::string scheme = next.scheme();
      for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (scheme != "http" && scheme != "https")
        co_return fail(Stage::Request, fmt::format("redirect to scheme \"{}\" is not followed", scheme));
      if (o.check) {
        if (auto refusal = o.check(&*parsed, next)) co_return fail(Stage::Request, *refusal);
      }
      // Unlike fetch, a limit of 0 makes the first redirect an error.
      if (++hops > o.max_redirects)
        co_return fail(Stage::Request, fmt::format("too many redirects (max {})", o.max_redirects));
      parsed = std::move(next);
      continue;
    }
    // By now the whole body has gone through the sink, so only the status and the final URL remain
    // to be returned.
    co_return StreamHead{static_cast<std::uint16_t>(status), parsed->text()};
  }
}

}  // namespace kestrune::http
