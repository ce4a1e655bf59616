#pragma once
// The text tree of a page's accessibility nodes for tools: one line per
// meaningful node with its role, name, reference ("e12") and states; layout
// nodes hidden, long runs of alike siblings folded, about 15000 bytes at most.
// Also the per-node fingerprints that find what changed between snapshots.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "values/capture.hpp"

namespace kestrune {

// References of one page that outlive a rendering: a node keeps the number it
// was given in an earlier snapshot.
struct SnapshotRefs {
  std::unordered_map<std::string, std::uint64_t> numbers;  // node key -> number
  std::uint64_t next = 1;
};

struct RenderedSnapshot {
  std::string text;
  std::map<std::string, std::int64_t> ref_map;  // "e<n>" -> backend DOM node id
};

using NodeIdSet = std::unordered_set<std::string>;

// Renders the roots (nodes without parent, not ignored) and what is under
// them. With `changed`, only the changed nodes get full lines, their unchanged
// ancestors collapsed lines, and nothing else is shown. Without `refs` the
// references count from e1 for this rendering alone.
RenderedSnapshot render_snapshot_tree(const std::vector<AxNode>& nodes, const std::optional<NodeIdSet>& changed,
                                      SnapshotRefs* refs = nullptr);

// Per track key, the (node id, fingerprint) pairs of the last tracked snapshot.
using SnapshotTracks = std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;

// Stores the nodes' fingerprints under `key`; answers the ids that are new or
// changed since the key's previous fingerprints, none when there were none or
// nothing changed.
std::optional<NodeIdSet> hash_snapshot_nodes(SnapshotTracks& tracks, const std::string& key,
                                             const std::vector<AxNode>& nodes);

bool is_interactive_role(std::string_view role);

}  // namespace kestrune
