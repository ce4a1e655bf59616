// The HTTP client against loopback HTTP and HTTPS servers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

#include "network/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using kestrune::CoreError;
using kestrune::Result;
using kestrune::http::FetchResponse;
using kestrune::http::HttpClient;
using kestrune::http::HttpClientOptions;
using kestrune::http::RequestOptions;
using test_support::HttpRequest;
using test_support::LoopbackServer;
namespace ts = test_support;
using P = std::pair<std::string, std::string>;

Result<FetchResponse> fetch(const HttpClient& client, std::string url, std::optional<RequestOptions> o = {}) {
  return ts::run(client.fetch(std::move(url), std::move(o)));
}

// The text of a Backend failure; fails the test for any other outcome.
std::string failure(const Result<FetchResponse>& r) {
  if (r) {
    ADD_FAILURE() << "request succeeded with status " << r->status;
    return {};
  }
  auto* b = r.error().get_if<CoreError::Backend>();
  EXPECT_NE(b, nullptr) << r.error().text();
  return b ? b->text : r.error().text();
}

std::string body_of(const FetchResponse& r) { return std::string(r.body.begin(), r.body.end()); }

std::vector<std::string> header_values(const HttpRequest& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) out.push_back(v);
  }
  return out;
}

// /r/N redirects to /r/N-1 (status from ?s=, 302 by default); /r/0 answers "done".
std::optional<ts::HttpResponse> redirect_chain(const HttpRequest& req) {
  auto path = req.path();
  if (!path.starts_with("/r/")) return std::nullopt;
  int n = std::stoi(path.substr(3));
  if (n == 0) return ts::HttpResponse::text("done");
  auto q = req.target.find("?s=");
  int status = q == std::string::npos ? 302 : std::stoi(req.target.substr(q + 3));
  ts::HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", "/r/" + std::to_string(n - 1) + (q == std::string::npos ? "" : req.target.substr(q)));
  return r;
}

TEST(HttpClientExecutor, JoinsRelativeUrlsOntoTheBase) {
  LoopbackServer server;
  auto client = HttpClient::create({.base_url = server.url("/base//")});
  struct Row {
    std::string url;
    std::string target;
  } rows[] = {
      {"api/items", "/base/api/items"},
      {"/items", "/base/items"},
      {"", "/base/"},
      // Only lower-case schemes count as absolute: this one is joined as a path.
      {"HTTP://example.test/x", "/base/HTTP://example.test/x"},
      {server.url("/abs"), "/abs"},
  };
  for (const auto& row : rows) {
    auto r = fetch(client, row.url);
    ASSERT_TRUE(r) << row.url << ": " << r.error().text();
    EXPECT_EQ(server.requests().back().target, row.target) << row.url;
  }
}

TEST(HttpClientExecutor, MethodsHeadersParamsAndBodies) {
  LoopbackServer server;
  server.set_hook([](const HttpRequest&) { return ts::HttpResponse::text("payload"); });
  auto client = HttpClient::create({.extra_http_headers = {{"X-Both", "client"}, {"X-Empty", ""}}});

  {
    RequestOptions o;
    o.method = "get";
    o.headers = ts::Headers{P{"X-Both", "request"}};
    o.params = {{"a b", "c&d"}, {"e", "é"}};
    auto r = fetch(client, server.url("/p?x=1"), o);
    ASSERT_TRUE(r) << r.error().text();
    auto req = server.requests().back();
    EXPECT_EQ(req.method, "get");
    // Percent escapes may come out in either case.
    std::string target = req.target;
    for (auto& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(target, "/p?x=1&a+b=c%26d&e=%c3%a9");
    EXPECT_EQ(header_values(req, "x-both"), (std::vector<std::string>{"client", "request"}));
    EXPECT_EQ(header_values(req, "x-empty"), (std::vector<std::string>{""}));
    EXPECT_EQ(body_of(*r), "payload");
  }
  EXPECT_EQ(failure(fetch(client, server.url("/"), RequestOptions{.method = "a b"})), "invalid HTTP method: a b");

  struct Row {
    const char* what;
    RequestOptions options;
    std::string body;
    std::string content_type;
  } rows[] = {
      {"json over form", {.method = "POST", .json = nlohmann::json{{"k", 1}}, .form = ts::Headers{P{"f", "1"}}},
       R"({"k":1})", "application/json"},
      {"json null", {.method = "PUT", .json = nlohmann::json(nullptr)}, "null", "application/json"},
      {"empty form", {.method = "POST", .form = ts::Headers{}}, "", "application/x-www-form-urlencoded"},
      {"form pairs", {.method = "PATCH", .form = ts::Headers{P{"a", "1 2"}, P{"b", "&"}}}, "a=1+2&b=%26",
       "application/x-www-form-urlencoded"},
      {"own content type", {.method = "POST", .headers = ts::Headers{P{"content-type", "text/x"}}, .json = 5}, "5",
       "text/x"},
      {"raw body", {.method = "DELETE", .body = std::string("raw")}, "raw", ""},
      {"GET with a body", {.json = nlohmann::json{{"q", true}}}, R"({"q":true})", "application/json"},
  };
  for (auto& row : rows) {
    std::string method = row.options.method.value_or("GET");
    auto r = fetch(client, server.url("/b"), row.options);
    ASSERT_TRUE(r) << row.what << ": " << r.error().text();
    auto req = server.requests().back();
    EXPECT_EQ(req.method, method) << row.what;
    EXPECT_EQ(req.body, row.body) << row.what;
    EXPECT_EQ(req.header("content-type"), row.content_type) << row.what;
  }

  // A large body goes out at once, without waiting for a 100-continue.
  auto big = fetch(client, server.url("/big"), RequestOptions{.method = "POST", .body = std::string(2 << 20, 'x')});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(server.requests().back().header("expect"), "");
  EXPECT_EQ(server.requests().back().body.size(), std::size_t(2 << 20));

  auto head = fetch(client, server.url("/h"), RequestOptions{.method = "HEAD"});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_TRUE(head->body.empty());
}

TEST(HttpClientExecutor, ResponseStatusHeadersAndStatusCheck) {
  LoopbackServer server;
  server.set_hook([](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/odd") return ts::HttpResponse{599, {}, "odd"};
    if (req.path() == "/h")
      return ts::HttpResponse{200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Bin", "caf\xc3\xa9"},
                                    {"X-Ok", "plain"}}, ""};
    return std::nullopt;
  });
  auto client = HttpClient::create({});

  auto nf = fetch(client, server.url("/nf"));
  ASSERT_TRUE(nf) << nf.error().text();
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->status_text, "Not Found");
  EXPECT_EQ(failure(fetch(client, server.url("/nf"), RequestOptions{.fail_on_status_code = true})),
            "GET " + server.url("/nf") + " failed: 404 Not Found");

  auto odd = fetch(client, server.url("/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status_text, "Unknown");

  auto h = fetch(client, server.url("/h"));
  ASSERT_TRUE(h);
  kestrune::http::HeaderPairs wanted = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-bin", ""}, {"x-ok", "plain"}};
  kestrune::http::HeaderPairs seen;
  for (const auto& p : h->headers)
    if (p.first == "set-cookie" || p.first.starts_with("x-")) seen.push_back(p);
  EXPECT_EQ(seen, wanted);
}

TEST(HttpClientExecutor, TimeOutCoversTheWholeRequest) {
  LoopbackServer server;
  std::promise<void> release;
  auto released = release.get_future().share();
  server.set_hook([released](const HttpRequest&) {
    released.wait();
    return ts::HttpResponse::text("late");
  });
  auto client = HttpClient::create({.timeout = std::chrono::milliseconds(150)});
  auto url = server.url("/slow");
  EXPECT_EQ(failure(fetch(client, url)), "request to " + url + " failed: timed out after 150 ms");
  EXPECT_EQ(failure(fetch(client, url, RequestOptions{.timeout = std::chrono::milliseconds(0)})),
            "request to " + url + " failed: timed out after 0 ms");
  release.set_value();
}

TEST(HttpClientExecutor, AnAbandonedRequestLeavesTheClientUsable) {
  LoopbackServer server;
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::once_flag once;
  server.set_hook([&](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() != "/slow") return std::nullopt;
    std::call_once(once, [&] { arrived.set_value(); });
    released.wait();
    return ts::HttpResponse::text("late");
  });
  server.route("/fast", ts::HttpResponse::text("fast"));
  auto client = HttpClient::create({});
  auto task = kestrune::rt::spawn(client.fetch(server.url("/slow")));
  arrived.get_future().wait();
  task.abort();
  auto joined = task.wait();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, kestrune::rt::TaskError::Kind::Cancelled);
  auto fast = fetch(client, server.url("/fast"));
  ASSERT_TRUE(fast) << fast.error().text();
  EXPECT_EQ(body_of(*fast), "fast");
  release.set_value();
}

TEST(HttpClientExecutor, RedirectLimits) {
  LoopbackServer server;
  server.set_hook(redirect_chain);
  auto client = HttpClient::create({});

  auto zero = fetch(client, server.url("/r/1"), RequestOptions{.max_redirects = 0});
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(zero->status, 302);

  auto two = fetch(client, server.url("/r/2"), RequestOptions{.max_redirects = 2});
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(body_of(*two), "done");
  EXPECT_EQ(two->url, server.url("/r/0"));
  EXPECT_EQ(failure(fetch(client, server.url("/r/3"), RequestOptions{.max_redirects = 2})),
            "request to " + server.url("/r/3") + " failed: too many redirects (max 2)");

  EXPECT_TRUE(fetch(client, server.url("/r/10")));
  EXPECT_EQ(failure(fetch(client, server.url("/r/11"))),
            "request to " + server.url("/r/11") + " failed: too many redirects (max 10)");
  EXPECT_EQ(client.redirect_client_count(), 2u);
}

TEST(HttpClientExecutor, RedirectsRewriteTheMethodAsTheirStatusSays) {
  LoopbackServer server;
  server.set_hook(redirect_chain);
  auto client = HttpClient::create({});
  struct Row {
    int status;
    std::string method;
    std::string sent_method;
    std::string sent_body;
  } rows[] = {
      {301, "POST", "GET", ""}, {302, "PUT", "GET", ""},       {303, "DELETE", "GET", ""},
      {303, "HEAD", "HEAD", ""}, {307, "POST", "POST", R"({"v":1})"}, {308, "PATCH", "PATCH", R"({"v":1})"},
  };
  for (const auto& row : rows) {
    RequestOptions o{.method = row.method};
    if (row.method != "HEAD") o.json = nlohmann::json{{"v", 1}};
    auto r = fetch(client, server.url("/r/1?s=" + std::to_string(row.status)), o);
    ASSERT_TRUE(r) << row.status << ": " << r.error().text();
    auto last = server.requests().back();
    EXPECT_EQ(last.method, row.sent_method) << row.status << " " << row.method;
    EXPECT_EQ(last.body, row.sent_body) << row.status << " " << row.method;
    EXPECT_EQ(last.header("content-type"), row.sent_body.empty() ? "" : "application/json") << row.status;
  }
}

TEST(HttpClientExecutor, CookiesAreSharedByEveryRedirectLimit) {
  LoopbackServer server;
  server.set_hook([](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/set") {
      // The cookie arrives on a redirect: it is stored before the next hop.
      return ts::HttpResponse{302, {{"Set-Cookie", "k=v; Path=/"}, {"Location", "/echo"}}, ""};
    }
    if (req.path() == "/echo") return ts::HttpResponse::text(req.header("cookie"));
    return std::nullopt;
  });
  auto client = HttpClient::create({});
  auto set = fetch(client, server.url("/set"), RequestOptions{.max_redirects = 2});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(body_of(*set), "k=v");
  for (std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
    auto r = fetch(client, server.url("/echo"), RequestOptions{.max_redirects = limit});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(body_of(*r), "k=v");
  }
  // Another client has a cookie store of its own.
  auto other = fetch(HttpClient::create({}), server.url("/echo"));
  ASSERT_TRUE(other);
  EXPECT_EQ(body_of(*other), "");
}

TEST(HttpClientExecutor, CredentialsStayWithTheirOrigin) {
  LoopbackServer target;
  LoopbackServer tls_origin({.tls = true});
  LoopbackServer origin;
  auto hook = [&target](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/same") return ts::HttpResponse{302, {{"Location", "/land"}}, ""};
    if (req.path() == "/away") return ts::HttpResponse{307, {{"Location", target.url("/land")}}, ""};
    return std::nullopt;
  };
  origin.set_hook(hook);
  tls_origin.set_hook(hook);
  auto client = HttpClient::create({.ignore_https_errors = true});
  ts::Headers secrets = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"Proxy-Authorization", "Basic p"}};
  struct Row {
    LoopbackServer* from;
    const char* path;
    LoopbackServer* lands;
    bool kept;
  } rows[] = {
      {&origin, "/same", &origin, true},
      {&origin, "/away", &target, false},          // another port
      {&tls_origin, "/away", &target, false},      // https to http
  };
  for (const auto& row : rows) {
    auto r = fetch(client, row.from->url(row.path), RequestOptions{.headers = secrets});
    ASSERT_TRUE(r) << r.error().text();
    auto landed = row.lands->requests().back();
    ASSERT_EQ(landed.path(), "/land");
    EXPECT_EQ(landed.header("authorization"), row.kept ? "Bearer t" : "") << row.from->url(row.path);
    EXPECT_EQ(landed.header("cookie"), row.kept ? "c=1" : "") << row.from->url(row.path);
    EXPECT_EQ(landed.header("proxy-authorization"), row.kept ? "Basic p" : "") << row.from->url(row.path);
  }
  // Certificate checks are on unless switched off.
  auto strict = fetch(HttpClient::create({}), tls_origin.url("/land"));
  EXPECT_FALSE(strict);
}

TEST(HttpClientExecutor, RefusesWhatItMustNotSend) {
  LoopbackServer server;
  server.set_hook([](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/to-file") return ts::HttpResponse{302, {{"Location", "file:///etc/hostname"}}, ""};
    if (req.path() == "/to-gopher") return ts::HttpResponse{302, {{"Location", "gopher://127.0.0.1:1/"}}, ""};
    return std::nullopt;
  });
  auto client = HttpClient::create({});
  for (const char* path : {"/to-file", "/to-gopher"}) {
    auto text = failure(fetch(client, server.url(path)));
    EXPECT_TRUE(text.starts_with("request to " + server.url(path) + " failed: ")) << text;
  }
  for (const char* url : {"file:///etc/hostname", "gopher://127.0.0.1:1/", "ftp://127.0.0.1:1/"}) {
    auto text = failure(fetch(client, url));
    EXPECT_TRUE(text.starts_with(std::string("request to ") + url + " failed: ")) << text;
  }

  auto before = server.requests().size();
  struct Row {
    ts::Headers headers;
    std::string name;
  } rows[] = {
      {{P{"X-A", "1\r\nX-Injected: 1"}}, "X-A"},
      {{P{"X-B", "1\n2"}}, "X-B"},
      {{P{"X-C", std::string("1\0 2", 4)}}, "X-C"},
      {{P{"Bad Name", "1"}}, "Bad Name"},
      {{P{"", "1"}}, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure(fetch(client, server.url("/h"), RequestOptions{.headers = row.headers})),
              "request to " + server.url("/h") + " failed: invalid header name or value: \"" + row.name + "\"");
  }
  EXPECT_EQ(server.requests().size(), before);

  // User names and passwords never reach an error text.
  auto with_secret = "http://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/nf";
  auto status_text = failure(fetch(client, with_secret, RequestOptions{.fail_on_status_code = true}));
  EXPECT_EQ(status_text, "GET " + server.url("/nf") + " failed: 404 Not Found");
  LoopbackServer closed;
  auto refused_url = "http://u:secret@127.0.0.1:" + std::to_string(closed.port()) + "/";
  closed.stop();
  auto refused = failure(fetch(client, refused_url));
  EXPECT_TRUE(refused.starts_with("request to http://127.0.0.1:")) << refused;
  EXPECT_EQ(refused.find("secret"), std::string::npos) << refused;
}

}  // namespace KESTRUNE_TEST_FILE

namespace KESTRUNE_TEST_FILE {

using kestrune::http::NetworkPolicy;

NetworkPolicy allow(std::vector<std::string> patterns) { return NetworkPolicy{.allow_net = std::move(patterns)}; }
const NetworkPolicy kMetadata{.block_metadata = true};
const NetworkPolicy kPrivate{.block_private = true};

TEST(HttpSandbox, BlockedAddresses) {
  struct Row {
    const char* address;
    bool metadata;  // blocked with block_metadata alone
    bool priv;      // blocked with block_private alone
  } rows[] = {
      {"169.254.169.254", true, true},
      {"169.254.170.2", true, true},
      {"100.100.100.200", true, true},  // also inside 100.64.0.0/10
      {"169.254.1.1", false, true},
      {"fd00:ec2::254", true, true},
      {"::ffff:169.254.169.254", true, true},
      {"::169.254.169.254", true, true},            // compatible
      {"64:ff9b::a9fe:a9fe", true, true},           // NAT64
      {"2002:a9fe:a9fe::1", true, true},            // 6to4
      {"64:ff9b::a00:1", false, true},              // NAT64 of 10.0.0.1
      {"127.0.0.1", false, true},
      {"10.1.2.3", false, true},
      {"172.31.0.1", false, true},
      {"172.32.0.1", false, false},
      {"192.168.1.1", false, true},
      {"100.64.0.1", false, true},
      {"0.0.0.0", false, true},
      {"255.255.255.255", false, true},
      {"192.0.2.1", false, true},
      {"198.19.0.1", false, true},
      {"198.51.100.7", false, true},
      {"203.0.113.9", false, true},
      {"224.0.0.1", false, true},
      {"240.0.0.1", false, true},
      {"8.8.8.8", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"fc00::1", false, true},
      {"fe80::1", false, true},
      {"fec0::1", false, true},
      {"ff02::1", false, true},
      {"100::1", false, true},
      {"2001::1", false, true},
      {"2001:db8::1", false, true},
      {"64:ff9b:1::1", false, true},
      {"2606:4700::1111", false, false},
  };
  for (const auto& row : rows) {
    auto a = boost::asio::ip::make_address(row.address);
    EXPECT_EQ(kestrune::http::is_blocked_ip(a, true, false), row.metadata) << row.address;
    EXPECT_EQ(kestrune::http::is_blocked_ip(a, false, true), row.priv) << row.address;
    EXPECT_FALSE(kestrune::http::is_blocked_ip(a, false, false)) << row.address;
  }
}

TEST(HttpSandbox, HostPatterns) {
  std::vector<std::string> patterns = {"exact.test", "*.wild.test", "*"};
  struct Row {
    const char* host;
    bool matches;
  } rows[] = {
      {"exact.test", true},  {"sub.exact.test", false}, {"wild.test", true}, {"a.wild.test", true},
      {"a.b.wild.test", true}, {"notwild.test", false},  {"other.test", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(kestrune::http::host_matches_pattern(row.host, patterns), row.matches) << row.host;
  EXPECT_FALSE(kestrune::http::host_matches_pattern("a.test", {}));
}

TEST(HttpSandbox, RefusalsBeforeAnyConnection) {
  LoopbackServer server;
  auto client = HttpClient::create({});
  auto port = std::to_string(server.port());
  struct Row {
    std::string url;
    NetworkPolicy policy;
    std::string text;
  } rows[] = {
      {"ftp://127.0.0.1:" + port + "/", kPrivate, "scheme \"ftp\" is not permitted by the sandbox network policy"},
      {"file:///etc/hostname", kPrivate, "scheme \"file\" is not permitted by the sandbox network policy"},
      {"http://", kPrivate, "request to a URL with no host is not permitted"},
      {"relative/path", kPrivate,
       "request to invalid/relative URL \"relative/path\" is not permitted by the sandbox network policy"},
      {server.url("/"), kPrivate, "request to blocked address 127.0.0.1 (sandbox network policy)"},
      {"http://[::1]:" + port + "/", kPrivate, "request to blocked address ::1 (sandbox network policy)"},
      {"http://0.0.0.0:" + port + "/", kPrivate, "request to blocked address 0.0.0.0 (sandbox network policy)"},
      {"http://2130706433:" + port + "/", kPrivate, "request to blocked address 127.0.0.1 (sandbox network policy)"},
      {"http://[::ffff:169.254.169.254]/", kMetadata,
       "request to blocked address ::ffff:169.254.169.254 (sandbox network policy)"},
      {"http://[64:ff9b::a9fe:a9fe]/", kMetadata,
       "request to blocked address 64:ff9b::a9fe:a9fe (sandbox network policy)"},
      {"http://[2002:a9fe:a9fe::1]/", kMetadata,
       "request to blocked address 2002:a9fe:a9fe::1 (sandbox network policy)"},
      {"http://Other.Test/", allow({"*.k.test", "a.test"}),
       "request host \"Other.Test\" is not in allow.net [\"*.k.test\", \"a.test\"]"},
      {"http://[::1]/", allow({"::1"}), "request host \"[::1]\" is not in allow.net [\"::1\"]"},
      // The URL is parsed once: the host checked is the host the request would reach.
      {"http://a.test\\@b.test/", allow({"a.test"}), "request host \"b.test\" is not in allow.net [\"a.test\"]"},
  };
  for (const auto& row : rows) {
    RequestOptions o{.policy = row.policy};
    EXPECT_EQ(failure(fetch(client, row.url, o)), row.text) << row.url;
  }
  EXPECT_TRUE(server.requests().empty());
  // A policy that asks for nothing checks nothing.
  auto open = fetch(client, server.url("/"), RequestOptions{.policy = NetworkPolicy{}});
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(client.policy_client_count(), 0u);
}

TEST(HttpSandbox, AllowedHostsAcrossRedirects) {
  LoopbackServer server;
  auto port = std::to_string(server.port());
  server.set_hook([port](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/hop") return ts::HttpResponse{302, {{"Location", "http://a.b.k.test:" + port + "/away"}}, ""};
    if (req.path() == "/away") return ts::HttpResponse{302, {{"Location", "http://evil.test:" + port + "/x"}}, ""};
    return std::nullopt;
  });
  auto client = HttpClient::create({});
  client.set_name_table({{"k.test", {"127.0.0.1"}}, {"a.b.k.test", {"127.0.0.1"}}, {"evil.test", {"127.0.0.1"}}});
  auto policy = allow({"*.k.test"});
  auto bare = fetch(client, "http://k.test:" + port + "/ok", RequestOptions{.policy = policy});
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->status, 404);
  auto url = "http://k.test:" + port + "/hop";
  EXPECT_EQ(failure(fetch(client, url, RequestOptions{.policy = policy})),
            "request to " + url + " failed: request host \"evil.test\" is not in allow.net [\"*.k.test\"]");
  EXPECT_EQ(server.requests().back().path(), "/away");
  // Without a policy the chain ends where it leads.
  auto open = fetch(client, url);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->url, "http://evil.test:" + port + "/x");
}

TEST(HttpSandbox, AddressesAreCheckedAtConnectTime) {
  LoopbackServer server;
  server.route("/ok", ts::HttpResponse::text("reached"));
  auto client = HttpClient::create({});
  // The metadata address comes first: refused at connect, the next one is tried.
  client.set_name_table({{"meta.test", {"169.254.169.254", "127.0.0.1"}}});
  auto url = "http://meta.test:" + std::to_string(server.port()) + "/ok";
  auto reached = fetch(client, url, RequestOptions{.policy = kMetadata});
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(body_of(*reached), "reached");
  EXPECT_EQ(failure(fetch(client, url, RequestOptions{.policy = kPrivate})),
            "request to " + url + " failed: all resolved addresses blocked by sandbox network policy");
  EXPECT_EQ(server.requests().size(), 1u);

  // A redirect to a name of a blocked address is refused the same way.
  server.set_hook([&url](const HttpRequest& req) -> std::optional<ts::HttpResponse> {
    if (req.path() == "/jump") return ts::HttpResponse{302, {{"Location", url}}, ""};
    return std::nullopt;
  });
  auto fresh = HttpClient::create({});  // no pooled connection to meta.test
  fresh.set_name_table({{"meta.test", {"169.254.169.254"}}, {"jump.test", {"127.0.0.1"}}});
  auto jump = "http://jump.test:" + std::to_string(server.port()) + "/jump";
  EXPECT_EQ(failure(fetch(fresh, jump, RequestOptions{.policy = kMetadata})),
            "request to " + jump + " failed: all resolved addresses blocked by sandbox network policy");
  EXPECT_EQ(server.requests().back().path(), "/jump");
}

TEST(HttpSandbox, ProxiesAndSharedClients) {
  LoopbackServer target;
  target.route("/x", ts::HttpResponse::text("direct"));
  LoopbackServer proxy;
  proxy.set_hook([](const HttpRequest&) { return ts::HttpResponse::text("proxied"); });
  struct EnvProxy {
    explicit EnvProxy(const std::string& url) {
      setenv("http_proxy", url.c_str(), 1);
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
    }
    ~EnvProxy() { unsetenv("http_proxy"); }
  } env(proxy.origin());

  auto client = HttpClient::create({});
  client.set_name_table({{"target.test", {"127.0.0.1"}}});
  auto url = "http://target.test:" + std::to_string(target.port()) + "/x";
  auto via = fetch(client, url);
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(body_of(*via), "proxied");
  EXPECT_EQ(proxy.requests().size(), 1u);

  auto direct = fetch(client, url, RequestOptions{.policy = allow({"target.test", "b.test"})});
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(body_of(*direct), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  // Equal policies written in another order share one client; a redirect limit makes another.
  ASSERT_TRUE(fetch(client, url, RequestOptions{.policy = allow({"b.test", "target.test"})}));
  EXPECT_EQ(client.policy_client_count(), 1u);
  ASSERT_TRUE(fetch(client, url, RequestOptions{.max_redirects = 3, .policy = allow({"b.test", "target.test"})}));
  EXPECT_EQ(client.policy_client_count(), 2u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace KESTRUNE_TEST_FILE
