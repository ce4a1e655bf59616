/*
 * Turns a recorded HTTP archive into answers for intercepted requests. read_har loads the file
 * under a size limit, passes the text to parse_har and wraps the resulting entries in a route
 * handler, which calls serve_from_har for each request. The parsing helpers return either a value
 * or a JsonError, and the first error travels straight up, so one malformed entry fails the whole
 * file. After loading, the entries are constant and shared by the handler, so the file is not
 * opened again.
 */
#include "network/har.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "network/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

// The reading helpers keep to a namespace of their own: sources of one
// folder may share a translation unit.
namespace {
namespace har_read {

template <class T>
using Read = std::expected<T, JsonError>;

// Works on ASCII alone and ignores the locale, so bytes outside a to z pass through unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

// The record name only feeds the error text, as in "struct HarLog". The returned pointer refers
// into the parsed document and is valid only while that document lives.
Read<const Json*> object_of(const Json& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, fmt::format("struct {}", record)));
  return &v;
}

Read<const Json*> required(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v) return std::unexpected(json::missing_field(key));
  return v;
}

// Copies the text out, so an entry does not depend on the document once parsing ends.
Read<std::string> text_of(const Json& v) {
  auto s = json::as_str(v);
  if (!s) return std::unexpected(json::invalid_type(v, "a string"));
  return std::string(*s);
}

Read<std::string> required_text(const Json& object, std::string_view key) {
  auto v = required(object, key);
  if (!v) return std::unexpected(v.error());
  return text_of(**v);
}

// An absent member, or null, reads as none.
Read<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = text_of(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The type is tested before the range: 200.5 fails as a wrong type, while 2147483648, one past the
// largest 32-bit value, fails as an invalid value.
Read<std::int32_t> status_of(const Json& v) {
  if (!json::is_integer(v)) return std::unexpected(json::invalid_type(v, "i32"));
  auto n = json::as_i64(v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(json::invalid_value(json::describe(v), "i32"));
  }
  return static_cast<std::int32_t>(*n);
}

Read<HeaderList> headers_of(const Json& response) {
  HeaderList out;
  const Json* list = json::find(response, "headers");
  // A response without headers is accepted and gives an empty list; a list of the wrong type is
  // still an error.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence"));
  for (const Json& header : *list) {
    auto object = object_of(header, "HarHeader");
    if (!object) return std::unexpected(object.error());
    auto name = required_text(header, "name");
    if (!name) return std::unexpected(name.error());
    auto value = required_text(header, "value");
    if (!value) return std::unexpected(value.error());
    // Name and value are both read before this test, so a header that will be skipped must still
    // be well formed. The recorded length and encoding go because the body replayed is the
    // archive's text, which need not match the form once sent.
    if (text::ascii_iequal(*name, "content-length") || text::ascii_iequal(*name, "content-encoding") ||
        !http::is_token(*name))
      continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Body and content type of a response's `content`. Only `text`, `encoding`
// and `mimeType` count: a member naming a file is never followed.
Read<HarEntry> content_of(const Json& response, HarEntry entry) {
  const Json* content = json::find(response, "content");
  if (!content || content->is_null()) return entry;
  auto object = object_of(*content, "HarContent");
  if (!object) return std::unexpected(object.error());
  auto text = optional_text(*content, "text");
  if (!text) return std::unexpected(text.error());
  auto encoding = optional_text(*content, "encoding");
  if (!encoding) return std::unexpected(encoding.error());
  auto mime = optional_text(*content, "mimeType");
  if (!mime) return std::unexpected(mime.error());
  // Set before the test for text, so a response with a type but no body text keeps its type.
  entry.content_type = std::move(*mime);
  if (!*text) return entry;
  // The match is exact. Text marked base64 that does not decode falls through and is replayed as
  // it stands, as is text with another encoding.
  if (*encoding == "base64") {
    if (auto decoded = text::base64_decode(**text)) {
      entry.body = std::move(*decoded);
      return entry;
    }
  }
  entry.body.assign((*text)->begin(), (*text)->end());
  return entry;
}

Read<HarEntry> entry_of(const Json& v) {
  auto object = object_of(v, "HarEntry");
  if (!object) return std::unexpected(object.error());
  auto request = required(v, "request");
  if (!request) return std::unexpected(request.error());
  if (auto r = object_of(**request, "HarRequest"); !r) return std::unexpected(r.error());
  auto response = required(v, "response");
  if (!response) return std::unexpected(response.error());
  if (auto r = object_of(**response, "HarResponse"); !r) return std::unexpected(r.error());

  HarEntry entry;
  auto method = required_text(**request, "method");
  if (!method) return std::unexpected(method.error());
  // serve_from_har compares methods byte for byte, so both sides must be in upper case.
  entry.method = upper(*method);
  auto url = required_text(**request, "url");
  if (!url) return std::unexpected(url.error());
  entry.url = std::move(*url);
  auto status = required(**response, "status");
  if (!status) return std::unexpected(status.error());
  auto code = status_of(**status);
  if (!code) return std::unexpected(code.error());
  entry.status = *code;
  auto headers = headers_of(**response);
  if (!headers) return std::unexpected(headers.error());
  entry.headers = std::move(*headers);
  // Passes the half-filled entry through; content_of adds the type and body and leaves the rest
  // alone.
  return content_of(**response, std::move(entry));
}

// The whole file, refusing one beyond the limit; the failure's text.
std::expected<std::string, std::string> read_limited(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(text::os_error_text(errno));
  // Closes the descriptor on each return below, including the early ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(text::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(text::os_error_text(EISDIR));
  // An early refusal by reported size, before memory is reserved. The loop counts again, because
  // the reported size can be 0 for a pipe or stale for a file still being written.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHarFileBytes) return std::unexpected(std::string("file too large"));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows, or is no regular file, is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > kMaxHarFileBytes) return std::unexpected(std::string("file too large"));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace har_read
}  // namespace

std::expected<std::vector<HarEntry>, JsonError> parse_har(std::string_view text) {
  using namespace har_read;
  json::ParseOptions options;
  // With repeated keys it would be unclear which value is replayed, so such a document is refused.
  options.reject_duplicate_keys = true;
  auto document = json::parse(text, options);
  if (!document) return std::unexpected(document.error());
  if (auto r = object_of(*document, "HarFile"); !r) return std::unexpected(r.error());
  auto log = required(*document, "log");
  if (!log) return std::unexpected(log.error());
  if (auto r = object_of(**log, "HarLog"); !r) return std::unexpected(r.error());
  auto list = required(**log, "entries");
  if (!list) return std::unexpected(list.error());
  if (!(*list)->is_array()) return std::unexpected(json::invalid_type(**list, "a sequence"));
  std::vector<HarEntry> entries;
  entries.reserve((*list)->size());
  for (const Json& v : **list) {
    auto entry = entry_of(v);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<RouteHandler> read_har(const std::string& path, HarNotFound not_found) {
  using namespace har_read;
  auto text = read_limited(path);
  if (!text) return std::unexpected(CoreError::backend(fmt::format("read HAR {}: {}", path, text.error())));
  auto parsed = parse_har(*text);
  if (!parsed) return std::unexpected(CoreError::backend(fmt::format("parse HAR {}: {}", path, parsed.error().text())));
  // The handler captures this pointer, so copies of it share one list and keep it alive after
  // read_har returns.
  HarEntries entries = std::make_shared<const std::vector<HarEntry>>(std::move(*parsed));
  return RouteHandler([entries, not_found](Route route) { serve_from_har(*entries, not_found, route); });
}

// Searches twice so that a match on method and URL beats an earlier match on URL alone. With GET
// and then POST recorded for one URL, a POST request gets the second entry, and a PUT request gets
// the first. URLs must match exactly, query included.
void serve_from_har(const std::vector<HarEntry>& entries, HarNotFound not_found, const Route& route) {
  const std::string method = har_read::upper(route.request().method);
  const std::string& url = route.request().url;
  const HarEntry* found = nullptr;
  for (const auto& e : entries) {
    if (e.method == method && e.url == url) {
      found = &e;
      break;
    }
  }
  if (!found) {
    for (const auto& e : entries) {
      if (e.url == url) {
        found = &e;
        break;
      }
    }
  }
  if (found) {
    route.fulfill(RouteAction::Fulfill{found->status, found->headers, found->content_type, found->body});
  } else if (not_found == HarNotFound::Fallback) {
    route.continue_request();
  } else {
    route.abort("failed");
  }
}

}  // namespace kestrune
