/*
 * Checks the three functions that flatten a nested frame tree, given as JSON, into a list of
 * FrameInfo records. Each helper hands its tree to one flattener with an empty list and returns
 * what was appended. The expected lists are compared in order, so they pin the depth-first walk,
 * parent before children, as well as the ids and the fallbacks for missing or mistyped fields.
 */
#include "events/frame_tree.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

namespace kestrune {
// Lives in the namespace of FrameInfo because gtest finds PrintTo by argument-dependent lookup.
// "None" and "Some()" keep a missing parent apart from a parent whose id is empty, which the tests
// below tell apart.
void PrintTo(const FrameInfo& f, std::ostream* os) {
  *os << "{" << f.frame_id << ", " << (f.parent_frame_id ? "Some(" + *f.parent_frame_id + ")" : "None") << ", "
      << f.name << ", " << f.url << "}";
}
}  // namespace kestrune

namespace {

using kestrune::FrameInfo;
using nlohmann::json;

FrameInfo frame(std::string id, std::optional<std::string> parent, std::string name, std::string url) {
  return FrameInfo{std::move(id), std::move(parent), std::move(name), std::move(url)};
}

std::vector<FrameInfo> cdp(const json& tree) {
  std::vector<FrameInfo> out;
  kestrune::flatten_cdp_frame_tree(tree, out);
  return out;
}
std::vector<FrameInfo> webkit(const json& tree) {
  std::vector<FrameInfo> out;
  // The root gets no parent here; the ids of deeper parents come from the nesting.
  kestrune::flatten_webkit_frame_tree(tree, std::nullopt, out);
  return out;
}
std::vector<FrameInfo> bidi(const json& contexts) {
  std::vector<FrameInfo> out;
  // BiDi input is an array of roots, so every root appends to the same list and starts without a
  // parent.
  for (const auto& c : contexts) kestrune::flatten_bidi_context_tree(c, std::nullopt, out);
  return out;
}

TEST(FrameTree, CdpDepthFirstWithOwnParentIds) {
  // main > (a > a1), b; a1 without parentId, b with a numeric name.
  json tree = json::parse(R"({
    "frame": {"id": "M", "name": "", "url": "http://h/"},
    "childFrames": [
      {"frame": {"id": "A", "parentId": "M", "name": "a", "url": "http://h/a"},
       "childFrames": [{"frame": {"id": "A1", "name": "x", "url": "http://h/a1"}}]},
      {"frame": {"id": "B", "parentId": 7, "name": 3, "url": null}}
    ]})");
  // A1 sits inside A yet has no parent, because this flattener takes the parent from the frame's
  // own parentId and not from the nesting. The numbers 7 and 3 and the null url are not strings:
  // the parent becomes nullopt, the name and url become empty.
  EXPECT_EQ(cdp(tree), (std::vector<FrameInfo>{
                           frame("M", std::nullopt, "", "http://h/"),
                           frame("A", "M", "a", "http://h/a"),
                           frame("A1", std::nullopt, "x", "http://h/a1"),
                           frame("B", std::nullopt, "", ""),
                       }));
}

TEST(FrameTree, CdpOddNodes) {
  // A root without "frame" yields its children only; "frame" that is no object
  // gives an empty record; children that are not objects, and a "childFrames"
  // that is not an array, are skipped.
  json tree = json::parse(R"({
    "childFrames": [
      {"frame": "x", "childFrames": {"frame": {"id": "hidden"}}},
      5,
      {"frame": {"id": "C", "parentId": "M"}}
    ]})");
  EXPECT_EQ(cdp(tree), (std::vector<FrameInfo>{
                           frame("", std::nullopt, "", ""),
                           frame("C", "M", "", ""),
                       }));
  // A root that is an array or null gives an empty list and does not throw.
  EXPECT_TRUE(cdp(json::array()).empty());
  EXPECT_TRUE(cdp(json()).empty());
}

TEST(FrameTree, WebKitParentsFromNesting) {
  json tree = json::parse(R"({
    "frame": {"id": "M", "name": "top", "url": "http://h/"},
    "childFrames": [
      {"frame": {"id": "A", "parentId": "ignored", "url": "http://h/a"},
       "childFrames": [{"frame": {"id": "A1", "url": "http://h/a1"}}]},
      {"resources": [], "childFrames": [{"frame": {"id": "hidden"}}]},
      {"frame": {"name": "noid"}, "childFrames": [{"frame": {"id": "G", "url": 1}}]},
      {"frame": "x"}
    ]})");
  // The nesting decides: A gets parent M although its parentId says "ignored". The node without
  // "frame" is dropped with its whole subtree, so "hidden" is absent. A frame without an id still
  // gets a record, and its empty id is passed down: G has the parent "", not nullopt.
  EXPECT_EQ(webkit(tree), (std::vector<FrameInfo>{
                              frame("M", std::nullopt, "top", "http://h/"),
                              frame("A", "M", "", "http://h/a"),
                              frame("A1", "A", "", "http://h/a1"),
                              frame("", "M", "noid", ""),
                              frame("G", "", "", ""),
                              frame("", "M", "", ""),
                          }));
  // The same rule at the root: without "frame" X is lost, while the CDP flattener would list it.
  EXPECT_TRUE(webkit(json::parse(R"({"childFrames": [{"frame": {"id": "X"}}]})")).empty());
}

TEST(FrameTree, BidiContexts) {
  json contexts = json::parse(R"([
    {"context": "M", "url": "http://h/", "children": [
      {"context": "A", "url": "http://h/a", "children": [{"context": "A1", "url": "http://h/a1"}]},
      {"context": 4, "url": "http://h/b", "children": [{"context": "B1"}]}
    ]},
    "top",
    {"context": "N", "url": "about:blank", "children": null}
  ])");
  // The numeric context 4 becomes an empty id but keeps its url, and B1 gets that empty id as
  // parent. The string "top" still yields an empty record, unlike a non-object child in CDP.
  EXPECT_EQ(bidi(contexts), (std::vector<FrameInfo>{
                                frame("M", std::nullopt, "", "http://h/"),
                                frame("A", "M", "", "http://h/a"),
                                frame("A1", "A", "", "http://h/a1"),
                                frame("", "M", "", "http://h/b"),
                                frame("B1", "", "", ""),
                                frame("", std::nullopt, "", ""),
                                frame("N", std::nullopt, "", "about:blank"),
                            }));
}

TEST(FrameTree, AppendsToExistingList) {
  std::vector<FrameInfo> out{frame("old", std::nullopt, "", "")};
  // The parent passed in becomes the parent of the tree's root.
  kestrune::flatten_bidi_context_tree(json::parse(R"({"context": "C"})"), std::string("P"), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], frame("C", "P", "", ""));
}

}  // namespace
