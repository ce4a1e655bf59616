#pragma once
// The page text snapshot for tools: a header (address, title, console errors,
// scroll position) and the accessibility tree as text with references; with a
// track key also what changed since that key's previous snapshot.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class AnyPage;
class Page;

struct AiSnapshotOptions {
  std::optional<std::string> track;  // keeps the tree's fingerprints under this key
  std::optional<std::int32_t> depth; // depth limit of the tree query; none: no limit
};

struct AiSnapshot {
  std::string full;
  // Only the changed nodes; present when the key had a previous snapshot and
  // something changed.
  std::optional<std::string> incremental;
  std::map<std::string, std::int64_t> ref_map;  // references of `full` -> backend DOM node ids
};

rt::Task<Result<AiSnapshot>> build_ai_snapshot(Page page, AiSnapshotOptions options);

// Makes sure the engine and its tool helpers are in the page; answers the
// engine's reference text.
rt::Task<Result<std::string>> ensure_mcp_helpers(const AnyPage& page);

// The expression's value when it is a string, else the empty text.
rt::Task<Result<std::string>> evaluate_string(const AnyPage& page, std::string expression);

}  // namespace kestrune
