// The snapshot text tree: hidden layout nodes, references and states, cuts,
// folded runs, the size limit, incremental renderings and fingerprints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recording/snapshot_render.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;

// A small tree builder: node ids are their list positions.
struct Tree {
  std::vector<AxNode> nodes;
  std::string add(std::optional<std::string> parent, std::optional<std::string> role, std::string name = "",
                  std::vector<AxProperty> properties = {}, std::optional<std::string> value = std::nullopt) {
    AxNode n;
    n.node_id = std::to_string(nodes.size());
    n.parent_id = std::move(parent);
    n.backend_node_id = 100 + static_cast<std::int64_t>(nodes.size());
    n.role = std::move(role);
    if (!name.empty()) n.name = std::move(name);
    n.properties = std::move(properties);
    n.value = std::move(value);
    nodes.push_back(std::move(n));
    return nodes.back().node_id;
  }
  std::string render() const { return render_snapshot_tree(nodes, std::nullopt).text; }
};

TEST(SnapshotRendering, LinesOfNodes) {
  Tree t;
  const auto root = t.add(std::nullopt, "RootWebArea", "Doc");
  const auto div = t.add(root, "generic");
  t.add(div, "button", "Save");
  t.add(root, "heading", "Title", {{"level", json(2)}, {"focused", json(true)}, {"checked", json(false)}});
  const auto group = t.add(root, "group");
  t.add(group, "checkbox", "Agree", {{"checked", json(true)}, {"disabled", std::nullopt}, {"expanded", json(false)}});
  t.add(root, "link", "Short", {{"url", json("http://x/a")}});
  t.add(root, "link", "Long", {{"url", json("http://x/" + std::string(92, 'a'))}});
  t.add(root, "textbox", "Name", {{"value", json(std::string(60, 'v'))}, {"required", json(true)}}, "typed");
  t.add(root, "textbox", "Same", {}, "Same");
  t.add(root, "paragraph", std::string(100, 'n'));
  const auto text = t.add(root, "StaticText", "hidden");
  t.add(text, "button", "under static text");
  t.add(root, "LabelText");        // no name, not a listed role: hidden, children in place
  t.add(root, "note", "Named note");  // not a listed role but named: a line without reference
  t.add(root, "button", "say \"hi\" caf\xC3\xA9");
  // Both trees give the checked state as the text "true"; a list marker (the
  // bullet the list implies) has no line, nor what is under it.
  const auto item = t.add(root, "listitem", "", {{"level", json(1)}, {"checked", json("mixed")}});
  const auto marker = t.add(item, "ListMarker", "\xE2\x80\xA2 ");
  t.add(marker, "button", "under a marker");
  t.add(item, "radio", "On", {{"checked", json("true")}});
  auto rendered = render_snapshot_tree(t.nodes, std::nullopt);
  EXPECT_EQ(rendered.text,
            "- button \"Save\" [ref=e1]\n"
            "- heading \"Title\" [ref=e2] [level=2] [focused]\n"
            "- checkbox \"Agree\" [ref=e3] [checked] [expanded=false]\n"
            "- link \"Short\" [ref=e4] [url=http://x/a]\n"
            "- link \"Long\" [ref=e5]\n"
            "- textbox \"Name\" [ref=e6] [required] [value=\"" + std::string(50, 'v') + "\"]: typed\n"
            "- textbox \"Same\" [ref=e7]\n"
            "- paragraph \"" + std::string(80, 'n') + "...\" [ref=e8]\n"
            "- note \"Named note\"\n"
            "- button \"say \"hi\" caf\xC3\xA9\" [ref=e9]\n"
            "- listitem [ref=e10] [level=1]\n"
            "  - radio \"On\" [ref=e11] [checked]\n");
  EXPECT_EQ(rendered.ref_map.at("e1"), 102);
  EXPECT_EQ(rendered.ref_map.size(), 11u);

  // Cuts fall on character boundaries.
  Tree u;
  u.add(std::nullopt, "button", std::string(79, 'x') + "\xC3\xA9");
  EXPECT_EQ(u.render(), "- button \"" + std::string(79, 'x') + "...\" [ref=e1]\n");
}

TEST(SnapshotRendering, FoldsRunsAndStopsAtTheLimit) {
  Tree t;
  const auto list = t.add(std::nullopt, "list");
  for (int i = 1; i <= 25; ++i) t.add(list, "listitem", "item " + std::to_string(i));
  std::string expected = "- list [ref=e1]\n";
  for (int i = 1; i <= 5; ++i) expected += "  - listitem \"item " + std::to_string(i) + "\" [ref=e" + std::to_string(i + 1) + "]\n";
  expected += "  - ... (15 more listitem items)\n";
  for (int i = 21; i <= 25; ++i) expected += "  - listitem \"item " + std::to_string(i) + "\" [ref=e" + std::to_string(i - 14) + "]\n";
  EXPECT_EQ(t.render(), expected);

  Tree mixed;  // 11 children, no run longer than 10: all shown
  const auto parent = mixed.add(std::nullopt, "menu");
  for (int i = 0; i < 11; ++i) mixed.add(parent, i % 2 ? "menuitem" : "separator", "m" + std::to_string(i));
  const std::string all = mixed.render();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 12);

  // Past 15000 bytes in the middle of a long run: the note ends the text.
  Tree big;
  const auto main = big.add(std::nullopt, "main");
  for (int r = 0; r < 12; ++r) {  // a run of 12 regions, each with 40 unfolded children
    const auto region = big.add(main, "region", "r" + std::to_string(r));
    for (int i = 0; i < 40; ++i) big.add(region, i % 2 ? "listitem" : "paragraph", std::string(70, 'a'));
  }
  const std::string text = big.render();
  const std::string note = "\n... (snapshot truncated, page has more content)\n";
  ASSERT_GT(text.size(), 15000u);
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  EXPECT_EQ(text.find("more region items"), std::string::npos);
  EXPECT_EQ(text.find("\"r5\""), std::string::npos);
}

TEST(SnapshotRendering, IncrementalRenderingAndFingerprints) {
  Tree t;
  const auto root = t.add(std::nullopt, "RootWebArea");
  const auto nav = t.add(root, "navigation", "Main navigation of the site with a long name");
  t.add(nav, "link", "Home");
  const auto button = t.add(nav, "button", "Menu");
  t.add(root, "paragraph", "Body");

  SnapshotTracks tracks;
  EXPECT_EQ(hash_snapshot_nodes(tracks, "k", t.nodes), std::nullopt);  // no history yet
  EXPECT_EQ(hash_snapshot_nodes(tracks, "k", t.nodes), std::nullopt);  // nothing changed
  t.nodes[std::stoul(button)].properties.push_back({"expanded", json(true)});
  auto changed = hash_snapshot_nodes(tracks, "k", t.nodes);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, NodeIdSet{button});
  EXPECT_EQ(render_snapshot_tree(t.nodes, changed).text,
            "- navigation \"Main navigation of the site wi\" [ref=e1] ...\n"
            "  - button \"Menu\" [ref=e2] [expanded=true]\n");
  // Another key keeps its own history; a removed node alone changes nothing.
  EXPECT_EQ(hash_snapshot_nodes(tracks, "other", t.nodes), std::nullopt);
  t.nodes.pop_back();
  EXPECT_EQ(hash_snapshot_nodes(tracks, "k", t.nodes), std::nullopt);
  // A renamed node and a new one are changes.
  t.nodes[std::stoul(button)].name = "Menu 2";
  t.add(root, "button", "New");
  auto again = hash_snapshot_nodes(tracks, "k", t.nodes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

TEST(SnapshotRendering, ReferencesStayWithTheirNodes) {
  Tree t;
  const auto root = t.add(std::nullopt, "main");
  t.add(root, "button", "A");
  t.add(root, "button", "B");
  SnapshotRefs refs;
  auto first = render_snapshot_tree(t.nodes, std::nullopt, &refs);
  EXPECT_EQ(first.ref_map, (std::map<std::string, std::int64_t>{{"e1", 100}, {"e2", 101}, {"e3", 102}}));
  // A node added before the others takes a new number; the others keep theirs.
  t.nodes.insert(t.nodes.begin() + 1, AxNode{.node_id = "9", .parent_id = root, .backend_node_id = 109,
                                             .role = "button", .name = "New"});
  auto second = render_snapshot_tree(t.nodes, std::nullopt, &refs);
  EXPECT_EQ(second.text, "- main [ref=e1]\n  - button \"New\" [ref=e4]\n  - button \"A\" [ref=e2]\n  - button \"B\" [ref=e3]\n");
  EXPECT_EQ(second.ref_map.at("e4"), 109);
}

}  // namespace KESTRUNE_TEST_FILE
