#pragma once
// Answers to intercepted requests from a recorded HTTP Archive (HAR) file
// instead of the network.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "network/route.hpp"

namespace kestrune {

// A HAR file larger than this is refused before it is read.
inline constexpr std::uint64_t kMaxHarFileBytes = std::uint64_t{1} << 30;

// What a request gets when no recorded entry answers it.
enum class HarNotFound {
  Fallback,  // it goes on to the network
  Abort,     // it fails with "failed"
};

// One recorded exchange, ready to replay.
struct HarEntry {
  std::string method;  // ASCII letters in upper case
  std::string url;
  std::int32_t status = 0;
  // In file order, without content-length, content-encoding and names that are
  // not HTTP tokens (pseudo-headers such as ":status").
  HeaderList headers;
  Bytes body;
  std::optional<std::string> content_type;
};

using HarEntries = std::shared_ptr<const std::vector<HarEntry>>;

// The entries of HAR text. Only the members replay needs are read; nothing in
// the text ever names a file to read. Faults carry the reader's position where
// it has one.
std::expected<std::vector<HarEntry>, JsonError> parse_har(std::string_view text);

// Reads the HAR file at `path` once, on the calling thread, and returns the
// route handler that replays it. Backend errors "read HAR {path}: {reason}"
// (also "file too large" beyond kMaxHarFileBytes) and "parse HAR {path}: {fault}".
Result<RouteHandler> read_har(const std::string& path, HarNotFound not_found);

// Decides the route from the entries: the first entry with the request's
// method and URL, else the first with its URL; without one, continues or
// aborts it as `not_found` says.
void serve_from_har(const std::vector<HarEntry>& entries, HarNotFound not_found, const Route& route);

}  // namespace kestrune
