// Rendering accessibility nodes as the snapshot text tree.
#include "recording/snapshot_render.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

// Turns a flat list of accessibility nodes into an indented text tree and finds which nodes differ
// from an earlier snapshot. render_snapshot_tree groups the nodes by parent, then
// render_aria_snapshot and render_children call each other down from the roots, sharing one
// RenderContext with the growing text, the references and the truncated flag. hash_snapshot_nodes
// compares node fingerprints with those stored under a key, and its answer can be passed as the
// changed set that narrows a rendering.
constexpr std::size_t kMaxOutput = 15000;
constexpr std::size_t kFoldAbove = 10;  // children and runs longer than this fold
// Twice this must not exceed kFoldAbove, or the count of hidden items computed in render_children
// would wrap below zero.
constexpr std::size_t kFoldKeep = 5;    // shown at each end of a folded run

bool in(std::string_view role, std::initializer_list<std::string_view> roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool is_structural_role(std::string_view role) {
  return in(role, {"heading", "paragraph", "list",      "listitem",     "navigation", "main",    "banner",
                   "contentinfo", "complementary", "form", "search",   "article",    "region",  "dialog",
                   "alertdialog", "alert",   "table",     "row",          "cell",       "columnheader",
                   "rowheader",   "img",     "figure",    "separator",    "menu",       "menubar", "toolbar",
                   "tablist",     "tabpanel", "tree",     "treeitem",     "grid",       "status"});
}

bool is_transparent_role(std::string_view role) {
  return in(role, {"none", "generic", "LineBreak", "LayoutTable", "LayoutTableRow", "LayoutTableCell",
                   "LayoutTableBody", "LayoutTableColumn", "RootWebArea", "InlineTextBox"});
}

bool is_text_entry_role(std::string_view role) { return in(role, {"textbox", "combobox", "searchbox", "spinbutton"}); }

// The text cut at the last character boundary at or before `limit` bytes.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back: with limit 80 and a three-byte character at bytes 79 to
  // 81, the result is 79 bytes long.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A node without a role counts as "generic", which is transparent: it gets no line, but its
// children do.
std::string_view role_of(const AxNode& node) { return node.role ? std::string_view(*node.role) : "generic"; }

// The state of one rendering. It refers to the caller's nodes and changed set, and refs may point
// at its own local_refs, so it must stay in place while in use.
struct RenderContext {
  const std::vector<AxNode>& nodes;
  std::string output;
  std::map<std::string, std::int64_t> ref_map;
  SnapshotRefs local_refs;
  SnapshotRefs* refs;
  bool truncated = false;
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  const std::optional<NodeIdSet>& changed;
  std::optional<NodeIdSet> visible;

  // The number is keyed by the backend DOM id where there is one, else by the node id; the
  // prefixes keep "b7" and "n7" apart. A known key keeps its number, and next advances only for a
  // new one.
  std::uint64_t ref_number(const AxNode& node) {
    const std::string key = node.backend_node_id ? fmt::format("b{}", *node.backend_node_id) : "n" + node.node_id;
    auto [it, fresh] = refs->numbers.try_emplace(key, refs->next);
    if (fresh) ++refs->next;
    return it->second;
  }
};

void render_children(RenderContext& cx, std::size_t index, std::size_t depth);

// Level and expanded are written with whatever value they have, so a collapsed node shows
// [expanded=false]. The plain flags appear only when true; a checked value of "mixed" adds
// nothing.
void state_flags(std::string& line, const AxNode& node, bool interactive) {
  for (const auto& property : node.properties) {
    if (!property.value) continue;
    const Json& v = *property.value;
    const std::string& name = property.name;
    // A checked state is the text "true" in both trees, a tristate.
    const bool is_true = (v.is_boolean() && v.get<bool>()) || (name == "checked" && v == Json("true"));
    // A longer address is left out whole, since a shortened one could not be followed.
    if (name == "url") {
      if (interactive && v.is_string() && !v.get_ref<const std::string&>().empty() &&
          v.get_ref<const std::string&>().size() <= 100)
        line += fmt::format(" [url={}]", v.get_ref<const std::string&>());
    } else if (name == "level") {
      line += fmt::format(" [level={}]", json::write(v));
    } else if (name == "expanded") {
      line += fmt::format(" [expanded={}]", json::write(v));
    } else if (is_true && in(name, {"checked", "focused", "selected", "disabled", "required", "readonly"})) {
      line += fmt::format(" [{}]", name);
    }
  }
}

void render_aria_snapshot(RenderContext& cx, std::size_t index, std::size_t depth) {
  if (cx.truncated) return;
  // Tested before a node is written, so the text can pass the limit by the last lines added plus
  // this notice. The flag then stops the remaining recursion, and the notice appears once.
  if (cx.output.size() > kMaxOutput) {
    cx.output += "\n... (snapshot truncated, page has more content)\n";
    cx.truncated = true;
    return;
  }
  const AxNode& node = cx.nodes[index];
  if (cx.visible && !cx.visible->contains(node.node_id)) return;
  // Hidden nodes pass their own depth on, so their children take their place in the indentation.
  if (node.ignored) return render_children(cx, index, depth);
  const std::string_view role = role_of(node);
  if (is_transparent_role(role)) return render_children(cx, index, depth);
  // Text and Chromium's list markers (the bullet or number the list already
  // implies) have no line of their own.
  if (role == "StaticText" || role == "ListMarker") return;
  const bool interactive = is_interactive_role(role);
  const bool structural = is_structural_role(role);
  const std::string_view name = node.name ? std::string_view(*node.name) : "";
  // An unlisted role still earns a line when it has a name, but without a reference.
  if (!interactive && !structural && name.empty()) return render_children(cx, index, depth);

  std::string ref;
  if (interactive || structural) {
    ref = fmt::format("e{}", cx.ref_number(node));
    // Without a backend id the line still shows its reference, but ref_map has no entry to resolve
    // it.
    if (node.backend_node_id) cx.ref_map[ref] = *node.backend_node_id;
  }
  const std::string indent(2 * depth, ' ');
  std::string line = fmt::format("{}- {}", indent, role);
  // Without a changed set each node gets the full form. With one, a node that passed the visible
  // test but is not in the set is an ancestor of a change and is shortened.
  if (!cx.changed || cx.changed->contains(node.node_id)) {
    if (!name.empty()) {
      const auto shown = cut(name, 80);
      line += fmt::format(" \"{}{}\"", shown, shown.size() < name.size() ? "..." : "");
    }
    if (!ref.empty()) line += fmt::format(" [ref={}]", ref);
    state_flags(line, node, interactive);
    if (is_text_entry_role(role)) {
      auto value = std::find_if(node.properties.begin(), node.properties.end(),
                                [](const AxProperty& p) { return p.name == "value"; });
      if (value != node.properties.end() && value->value && value->value->is_string() &&
          !value->value->get_ref<const std::string&>().empty())
        line += fmt::format(" [value=\"{}\"]", cut(value->value->get_ref<const std::string&>(), 50));
    }
    const std::string_view text = node.value ? std::string_view(*node.value) : "";
    // Compared before cutting, so a value that merely repeats the name is not printed twice.
    if (!text.empty() && text != name) line += fmt::format(": {}", cut(text, 80));
  } else {
    if (!name.empty()) line += fmt::format(" \"{}\"", cut(name, 30));
    if (!ref.empty()) line += fmt::format(" [ref={}]", ref);
    line += " ...";
  }
  cx.output += line;
  cx.output += '\n';
  render_children(cx, index, depth + 1);
}

void render_children(RenderContext& cx, std::size_t index, std::size_t depth) {
  auto found = cx.children.find(cx.nodes[index].node_id);
  if (found == cx.children.end()) return;
  const std::vector<std::size_t>& kids = found->second;
  // With ten children or fewer no run can be long enough to fold, so the grouping by role is
  // skipped.
  if (kids.size() <= kFoldAbove) {
    for (std::size_t kid : kids) render_aria_snapshot(cx, kid, depth);
    return;
  }
  for (std::size_t i = 0; i < kids.size();) {
    if (cx.truncated) return;
    const std::string_view role = role_of(cx.nodes[kids[i]]);
    // Finds the run i to j of neighbours with the same role; a different role in between starts a
    // new run.
    std::size_t j = i;
    while (j < kids.size() && role_of(cx.nodes[kids[j]]) == role) ++j;
    const std::size_t length = j - i;
    if (length > kFoldAbove) {
      for (std::size_t k = i; k < i + kFoldKeep; ++k) render_aria_snapshot(cx, kids[k], depth);
      // Keeps the fold line from following the truncation notice.
      if (cx.truncated) return;
      // A run of 12 listitem nodes gives the first 5, "... (2 more listitem items)", then the last
      // 5. The shortest folded run, 11, hides one.
      cx.output += fmt::format("{}- ... ({} more {} items)\n", std::string(2 * depth, ' '), length - 2 * kFoldKeep, role);
      for (std::size_t k = j - kFoldKeep; k < j; ++k) render_aria_snapshot(cx, kids[k], depth);
    } else {
      for (std::size_t k = i; k < j; ++k) render_aria_snapshot(cx, kids[k], depth);
    }
    i = j;
  }
}

// FNV-1a over length-prefixed fields.
struct Fingerprint {
  // The 64-bit FNV offset basis; the multiplication below wraps modulo 2^64, which unsigned
  // arithmetic defines.
  std::uint64_t h = 14695981039346656037ull;
  void bytes(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  // The length keeps field borders distinct: "ab","c" hashes as 2:ab1:c, but "a","bc" as 1:a2:bc.
  void field(std::string_view s) {
    bytes(std::to_string(s.size()));
    bytes(":");
    bytes(s);
  }
  // The leading digit separates an absent text from an empty one.
  void optional(const std::optional<std::string>& s) {
    bytes(s ? "1" : "0");
    if (s) field(*s);
  }
};

// Covers role, name, value and properties in their given order. Parent and children are not
// hashed, so a node that only moved counts as unchanged.
std::uint64_t node_fingerprint(const AxNode& node) {
  Fingerprint f;
  f.optional(node.role);
  f.optional(node.name);
  f.optional(node.value);
  for (const auto& property : node.properties) {
    f.field(property.name);
    f.optional(property.value ? std::optional<std::string>(json::write(*property.value)) : std::nullopt);
  }
  return f.h;
}

}  // namespace

bool is_interactive_role(std::string_view role) {
  return in(role, {"tab", "link", "radio", "button", "switch", "slider", "option", "textbox", "checkbox", "combobox",
                   "menuitem", "searchbox", "spinbutton", "menuitemradio", "menuitemcheckbox"});
}

RenderedSnapshot render_snapshot_tree(const std::vector<AxNode>& nodes, const std::optional<NodeIdSet>& changed,
                                      SnapshotRefs* refs) {
  RenderContext cx{.nodes = nodes, .refs = refs, .changed = changed};
  if (cx.refs == nullptr) cx.refs = &cx.local_refs;
  cx.output.reserve(64 * nodes.size());
  // Siblings keep their order in nodes, which is the order they are printed in.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].parent_id) cx.children[*nodes[i].parent_id].push_back(i);
  if (changed) {
    // Holds pointers into nodes, which outlives this block.
    std::unordered_map<std::string, const std::optional<std::string>*> parent_of;
    for (const auto& node : nodes) parent_of[node.node_id] = &node.parent_id;
    cx.visible.emplace();
    for (const auto& id : *changed) {
      std::optional<std::string> at = id;
      // Climbs from a changed node to its root, marking the path. It stops at an id already
      // marked, whose ancestors were marked before; this also ends a parent cycle.
      while (at && cx.visible->insert(*at).second) {
        auto parent = parent_of.find(*at);
        at = parent == parent_of.end() ? std::nullopt : *parent->second;
      }
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!nodes[i].parent_id && !nodes[i].ignored) render_aria_snapshot(cx, i, 0);
  return RenderedSnapshot{std::move(cx.output), std::move(cx.ref_map)};
}

// Ignored nodes are left out, and removed nodes are not reported: from nodes 1 and 2 to an
// unchanged 1 and a new 3, the answer is just 3.
std::optional<NodeIdSet> hash_snapshot_nodes(SnapshotTracks& tracks, const std::string& key,
                                             const std::vector<AxNode>& nodes) {
  std::vector<std::pair<std::string, std::uint64_t>> current;
  for (const auto& node : nodes)
    if (!node.ignored) current.emplace_back(node.node_id, node_fingerprint(node));
  std::optional<NodeIdSet> changed;
  if (auto old = tracks.find(key); old != tracks.end()) {
    std::unordered_map<std::string, std::uint64_t> before(old->second.begin(), old->second.end());
    NodeIdSet set;
    for (const auto& [id, hash] : current) {
      auto was = before.find(id);
      if (was == before.end() || was->second != hash) set.insert(id);
    }
    if (!set.empty()) changed = std::move(set);
  }
  // Replaced only after the comparison, because old refers to this same entry. It is stored on the
  // first call too, giving the next one its baseline.
  tracks[key] = std::move(current);
  return changed;
}

}  // namespace kestrune
