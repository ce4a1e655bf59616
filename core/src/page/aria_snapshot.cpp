// Aria snapshots across frames.
#include "page/aria_snapshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "page/element_handle.hpp"
#include "page/frame.hpp"
#include "page/resolution.hpp"
#include "values/serialized_argument.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// Builds one list of lines from the snapshot of a document and those of the frames nested in it. A
// reply text goes through parse_aria_raw into a record, and expand_iframe_snapshots turns that
// record into lines, asking child_lines for the content behind each iframe shown. child_lines
// takes the snapshot of that frame and hands it to expand_iframe_snapshots again, so the two call
// each other until a frame shows no iframe or the depth is used up. One counter runs through the
// whole recursion and keeps the reference prefixes apart.
constexpr std::string_view kMarkAttribute = "data-zq-aria-ref";

// Malformed JSON and JSON of the wrong shape both end here, so callers meet one kind of error with
// one prefix.
CoreError parse_fault(std::string_view message) {
  return CoreError::evaluation(fmt::format("ariaSnapshot parse: {}", message));
}

std::expected<std::string, JsonError> read_full(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A single item that is not a string refuses the whole list; an empty array is an empty list.
std::expected<std::vector<std::string>, JsonError> read_refs(const Json& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::map<std::string, std::int32_t>, JsonError> read_depths(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::int32_t> out;
  for (const auto& [key, value] : v.items()) {
    auto depth = json::as_i64(value);
    if (!depth || !json::is_integer(value)) return std::unexpected(json::invalid_type(value, "i32"));
    // The range is tested on the 64-bit value before the cast: 2147483648 is refused here, where
    // casting first would have made it a negative level.
    if (*depth < INT32_MIN || *depth > INT32_MAX)
      return std::unexpected(json::invalid_value(fmt::format("integer `{}`", *depth), "i32"));
    out[key] = static_cast<std::int32_t>(*depth);
  }
  return out;
}

// The array and the object form fill the same three slots through one lambda. A slot that is not
// given keeps its empty default, so an array of one string sets `full` alone.
std::expected<AriaRaw, JsonError> read_raw(const Json& v) {
  AriaRaw raw;
  auto fill = [&raw](std::size_t slot, const Json& item) -> std::expected<void, JsonError> {
    if (slot == 0) {
      auto full = read_full(item);
      if (!full) return std::unexpected(std::move(full.error()));
      raw.full = std::move(*full);
    } else if (slot == 1) {
      auto refs = read_refs(item);
      if (!refs) return std::unexpected(std::move(refs.error()));
      raw.iframe_refs = std::move(*refs);
    } else {
      auto depths = read_depths(item);
      if (!depths) return std::unexpected(std::move(depths.error()));
      raw.iframe_depths = std::move(*depths);
    }
    return {};
  };
  if (v.is_array()) {
    // Must come before the loop: `fill` takes every slot above 1 for the depths, so a fourth item
    // would overwrite the third.
    if (v.size() > 3) return std::unexpected(json::invalid_length(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto done = fill(i, v[i]); !done) return std::unexpected(std::move(done.error()));
    return raw;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct AriaRaw"));
  // The position of a name here is its slot number in `fill`; the two have to stay in step.
  static constexpr std::string_view kMembers[] = {"full", "iframeRefs", "iframeDepths"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* item = json::find(v, kMembers[i]);
    if (item == nullptr) continue;
    if (auto done = fill(i, *item); !done) return std::unexpected(std::move(done.error()));
  }
  return raw;
}

// A function's value in the frame as JSON; null for what JSON cannot hold.
rt::Task<Result<Json>> evaluate_function(const Frame& frame, std::string function) {
  auto value = co_await frame.evaluate(std::move(function), SerializedArgument{}, true);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto plain = value->to_json();
  co_return plain ? std::move(*plain) : Json(nullptr);
}

// Captures the indentation and the reference: "  - iframe [active] [ref=e5]" gives two blanks and
// "e5". Only the active mark may stand between the word and the reference. The pattern is compiled
// once, on first use.
const RE2& iframe_line_pattern() {
  static const RE2 pattern(R"(^(\s*)- iframe (?:\[active\] )?\[ref=([^\]]*)\])");
  return pattern;
}

// The lines of the frame behind one iframe reference; empty when the iframe,
// its element or its frame cannot be found, or its snapshot is empty.
rt::Task<Result<std::vector<std::string>>> child_lines(Frame frame, std::string ref, std::string mode,
                                                       std::optional<std::int32_t> child_depth,
                                                       std::shared_ptr<std::atomic<std::uint32_t>> counter) {
  std::vector<std::string> none;
  const std::string mark =
      fmt::format("() => window.__zq.markIframeByAriaRef({}, \"{}\")", json::quote(ref), kMarkAttribute);
  auto marked = co_await evaluate_function(frame, mark);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  // Anything but a plain true means the iframe was not marked, and its line then stays without
  // children.
  if (!marked->is_boolean() || !marked->get<bool>()) co_return none;

  const Page& page = frame.page();
  std::optional<std::string> frame_id;
  if (!frame.is_main_frame()) frame_id = frame.frame_id();
  auto element = co_await resolve_marked_element(page.backend(), frame_id,
                                                 fmt::format("[{}=\"{}\"]", kMarkAttribute, ref), false);
  // An element that is gone by now is no error, whereas a failed evaluation or handle is passed up
  // and ends the whole expansion.
  if (!element) co_return none;
  auto handle = co_await ElementHandle::create(std::move(*element), frame);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // The outcome is looked at only after the handle is disposed of, so the handle is released on
  // failure too.
  auto content = co_await handle->content_frame();
  (void)co_await handle->dispose();
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!*content) co_return none;

  // The number is taken only once the frame is known, so an iframe that leads nowhere uses none.
  // fetch_add answers the old value, hence the 1 added: the first frame is "f1".
  const std::uint32_t n = counter->fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string options = aria_snapshot_options_json(mode, child_depth, fmt::format("f{}", n));
  auto reply = co_await evaluate_function(
      **content, fmt::format("() => window.__zq.json(window.__zq.incrementalAriaSnapshot(document.body, {}))", options));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string text = reply->is_string() ? reply->get<std::string>() : std::string();
  if (text.empty()) co_return none;
  auto raw = parse_aria_raw(text);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // The frame's own limit goes down with it, so the levels left shrink at each nesting.
  co_return co_await expand_iframe_snapshots(std::move(*raw), std::move(**content), std::move(mode), child_depth,
                                             std::move(counter));
}

}  // namespace

std::string aria_snapshot_options_json(std::string_view mode, std::optional<std::int32_t> depth,
                                       std::string_view ref_prefix) {
  Json options = Json::object();
  if (depth) options["depth"] = *depth;
  options["mode"] = std::string(mode);
  if (!ref_prefix.empty()) options["refPrefix"] = std::string(ref_prefix);
  return json::write(options);
}

Result<AriaRaw> parse_aria_raw(std::string_view text) {
  if (text::trim(text).empty()) return AriaRaw{};
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parse_fault(parsed.error().text()));
  auto raw = read_raw(*parsed);
  if (!raw) return std::unexpected(parse_fault(raw.error().text()));
  return std::move(*raw);
}

// Works in two passes: first the lines of every child that will be expanded, one after the other,
// then the walk over the text. A child is finished with all its descendants before the next one
// starts, which is what makes the numbering depth first. An error in one child fails the whole
// snapshot.
rt::Task<Result<std::vector<std::string>>> expand_iframe_snapshots(AriaRaw raw, Frame frame, std::string mode,
                                                                   std::optional<std::int32_t> depth,
                                                                   std::shared_ptr<std::atomic<std::uint32_t>> counter) {
  // Only the iframes whose line the text shows are expanded.
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& ref : raw.iframe_refs) {
    auto level = raw.iframe_depths.find(ref);
    // A reference listed twice is snapshotted once.
    if (level == raw.iframe_depths.end() || children.contains(ref)) continue;
    std::optional<std::int32_t> child_depth;
    if (depth && *depth > 0) {
      // With a limit of 5, an iframe at level 2 leaves its frame 5 - 2 - 1 = 2 levels; one at
      // level 4 leaves 0 and is skipped.
      const std::int64_t left = static_cast<std::int64_t>(*depth) - level->second - 1;
      if (left <= 0) continue;  // the limit leaves the frame no level
      child_depth = static_cast<std::int32_t>(left);
    }
    auto lines = co_await child_lines(frame, ref, mode, child_depth, counter);
    if (!lines) co_return std::unexpected(std::move(lines.error()));
    children.emplace(ref, std::move(*lines));
  }

  std::vector<std::string> out;
  std::string_view rest = raw.full;
  // Splits at each line break and keeps empty lines, so an empty text still gives one empty line.
  for (;;) {
    const auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    std::string indent, ref;
    const auto found = RE2::PartialMatch(line, iframe_line_pattern(), &indent, &ref);
    const auto child = found ? children.find(ref) : children.end();
    // The colon is added only when lines follow. With "  - iframe [ref=e5]" and the child line "-
    // button", the output is "  - iframe [ref=e5]:" and then "- button" behind four blanks. Child
    // lines already hold their own nested frames, so indentation adds up level by level.
    if (child != children.end() && !child->second.empty()) {
      out.push_back(fmt::format("{}:", line));
      for (const auto& inner : child->second) out.push_back(fmt::format("{}  {}", indent, inner));
    } else {
      out.emplace_back(line);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  co_return out;
}

}  // namespace kestrune
