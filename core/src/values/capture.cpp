/*
 * Turns caller options into the terms a capture uses, and browser JSON into AxNode lists. The word
 * and format lookups fall back to a default instead of failing; pdf_paper_geometry is the one
 * function that reports an error, for an unknown paper name. Two readers fill the same AxNode from
 * different shapes: Chromium wraps role, name and value in objects with an inner "value", while
 * the page-side tree holds them flat, with states as plain fields that become properties. No state
 * is kept between calls, so they can run in any order.
 */
#include "values/capture.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

double unix_time_seconds() {
  // The clock's own tick unit is kept until the last line, where the conversion to a double of
  // seconds preserves the fraction: 1500 ms becomes 1.5.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

std::string_view cdp_image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg:
      return "jpeg";
    case ImageFormat::Webp:
      return "webp";
    case ImageFormat::Png:
      // Png leaves the switch to share the final return, which also covers a value outside the
      // enumerators. Without a default label, a compiler that warns about switches can point out a
      // newly added format.
      break;
  }
  return "png";
}

std::string_view image_mime_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Webp:
      return "image/webp";
    case ImageFormat::Png:
      break;
  }
  return "image/png";
}

ImageFormat image_format_from_word(const std::optional<std::string>& word) {
  // An empty optional compares unequal to each literal, so a missing word needs no test of its own
  // and ends at Png, as does "JPEG" in capitals.
  if (word == "jpg" || word == "jpeg") return ImageFormat::Jpeg;
  if (word == "webp") return ImageFormat::Webp;
  return ImageFormat::Png;
}

ScreenshotScale screenshot_scale_from_word(const std::optional<std::string>& word) {
  if (word == "css") return ScreenshotScale::Css;
  if (word == "device") return ScreenshotScale::Device;
  return ScreenshotScale::Unset;
}

ScreenshotAnimations screenshot_animations_from_word(const std::optional<std::string>& word) {
  if (word == "disabled") return ScreenshotAnimations::Disabled;
  if (word == "allow") return ScreenshotAnimations::Allow;
  return ScreenshotAnimations::Unset;
}

ScreenshotCaret screenshot_caret_from_word(const std::optional<std::string>& word) {
  if (word == "hide") return ScreenshotCaret::Hide;
  if (word == "initial") return ScreenshotCaret::Initial;
  return ScreenshotCaret::Unset;
}

namespace {

struct PaperFormat {
  std::string_view name;
  double width;
  double height;
};

// Width comes before height, in inches. The orientation is part of the entry: ledger is 17 x 11
// and tabloid the same sheet upright, 11 x 17.
constexpr std::array<PaperFormat, 11> kPaperFormats{{
    {"a0", 33.1, 46.8},
    {"a1", 23.4, 33.1},
    {"a2", 16.54, 23.4},
    {"a3", 11.7, 16.54},
    {"a4", 8.27, 11.7},
    {"a5", 5.83, 8.27},
    {"a6", 4.13, 5.83},
    {"letter", 8.5, 11},
    {"legal", 8.5, 14},
    {"ledger", 17, 11},
    {"tabloid", 11, 17},
}};

double inches_or_zero(const std::optional<CssLength>& length) { return length ? length->inches() : 0.0; }

// Reads the inner "value" of a wrapped field, so {"role": {"value": "button"}} gives "button". The
// text is copied, which lets the node outlive the JSON it came from.
std::optional<std::string> value_text(const nlohmann::json& object, std::string_view key) {
  if (auto s = json::as_str(json::member(object, {key, "value"}))) return std::string(*s);
  return std::nullopt;
}

// Comparing with true makes a missing member count as false.
bool is_true(const nlohmann::json& object, std::string_view key) { return json::as_bool(json::member(object, key)) == true; }

}  // namespace

std::optional<std::pair<double, double>> paper_format_size(std::string_view name) {
  for (const auto& format : kPaperFormats)
    if (text::ascii_iequal(format.name, name)) return std::pair{format.width, format.height};
  return std::nullopt;
}

// Reads just the format, width, height and margins; landscape and scale do not change the result.
Result<PaperGeometry> pdf_paper_geometry(const PdfParams& params) {
  PaperGeometry geometry;
  if (params.format) {
    auto size = paper_format_size(*params.format);
    // An unknown name ends the call here, even when a usable width and height were also given.
    if (!size)
      return std::unexpected(
          CoreError::invalid_argument("format", fmt::format("unknown paper format: {}", *params.format)));
    geometry.width = size->first;
    geometry.height = size->second;
  } else {
    // Each dimension replaces its default on its own: a width of 5in without a height gives 5 x
    // 11.
    if (params.width) geometry.width = params.width->inches();
    if (params.height) geometry.height = params.height->inches();
  }
  if (params.margin) {
    geometry.margin_top = inches_or_zero(params.margin->top);
    geometry.margin_right = inches_or_zero(params.margin->right);
    geometry.margin_bottom = inches_or_zero(params.margin->bottom);
    geometry.margin_left = inches_or_zero(params.margin->left);
  }
  return geometry;
}

std::vector<AxNode> ax_nodes_from_cdp(const nlohmann::json& nodes) {
  std::vector<AxNode> out;
  // Anything but an array yields an empty list rather than an error, so a caller cannot tell it
  // from an empty tree.
  if (!nodes.is_array()) return out;
  out.reserve(nodes.size());
  for (const auto& entry : nodes) {
    AxNode node;
    node.node_id = json::string_or(json::member(entry, "nodeId"));
    node.parent_id = json::as_string(json::member(entry, "parentId"));
    node.backend_node_id = json::as_i64(json::member(entry, "backendDOMNodeId"));
    node.ignored = is_true(entry, "ignored");
    node.role = value_text(entry, "role");
    // Chromium names the ARIA role img "image" in its tree.
    if (node.role == "image") node.role = "img";
    node.name = value_text(entry, "name");
    node.value = value_text(entry, "value");
    if (const auto* properties = json::find(entry, "properties"); properties && properties->is_array()) {
      for (const auto& property : *properties) {
        // The value starts out absent and stays so when the property has no inner "value"; the
        // property itself is still kept under its name.
        AxProperty p{json::string_or(json::member(property, "name")), std::nullopt};
        // A property's value is wrapped once more, as in {"name": "level", "value": {"value": 2}}.
        // The inner JSON is copied as it is, so numbers and booleans keep their type.
        if (const auto* value = json::find(property, "value"))
          if (const auto* inner = json::find(*value, "value")) p.value = *inner;
        node.properties.push_back(std::move(p));
      }
    }
    out.push_back(std::move(node));
  }
  return out;
}

// Fields are read directly, without the inner "value" of Chromium's nodes, and the DOM id is under
// "backendId" instead of "backendDOMNodeId". Properties are left empty.
AxNode ax_node_from_page_entry(const nlohmann::json& entry) {
  AxNode node;
  node.node_id = json::string_or(json::member(entry, "nodeId"));
  node.backend_node_id = json::as_i64(json::member(entry, "backendId"));
  node.parent_id = json::as_string(json::member(entry, "parentId"));
  node.role = json::as_string(json::member(entry, "role"));
  node.name = json::as_string(json::member(entry, "name"));
  node.value = json::as_string(json::member(entry, "value"));
  node.ignored = is_true(entry, "ignored");
  return node;
}

std::vector<AxNode> ax_nodes_from_page_tree(const nlohmann::json& nodes) {
  std::vector<AxNode> out;
  if (!nodes.is_array()) return out;
  out.reserve(nodes.size());
  for (const auto& entry : nodes) {
    // A default node takes the place of the bad entry, so the result has as many nodes as the
    // input and positions still agree.
    if (!entry.is_object()) {
      out.emplace_back();
      continue;
    }
    AxNode node = ax_node_from_page_entry(entry);
    // Treats an empty text like a missing one, so "checked": "" adds no property.
    auto non_empty_text = [&](std::string_view key) {
      auto s = json::as_str(json::member(entry, key));
      return s && !s->empty() ? std::optional<std::string>(std::string(*s)) : std::nullopt;
    };
    // The order and value types of Chromium's own tree, so that a page renders
    // alike whichever browser computed its tree.
    if (is_true(entry, "disabled")) node.properties.push_back({"disabled", nlohmann::json(true)});
    // Levels of 0 or below mean no property, not a property with that number.
    if (auto level = json::as_i64(json::member(entry, "level")); level && *level > 0)
      node.properties.push_back({"level", nlohmann::json(*level)});
    if (is_true(entry, "readonly")) node.properties.push_back({"readonly", nlohmann::json(true)});
    if (is_true(entry, "required")) node.properties.push_back({"required", nlohmann::json(true)});
    // This state stays text, so "true" remains the string "true"; expanded below turns the same
    // word into a boolean.
    if (auto checked = non_empty_text("checked")) node.properties.push_back({"checked", nlohmann::json(*checked)});
    // "true" and "false" become JSON booleans, and other non-empty text passes through as a
    // string.
    if (auto expanded = non_empty_text("expanded"))
      node.properties.push_back({"expanded", *expanded == "true"    ? nlohmann::json(true)
                                             : *expanded == "false" ? nlohmann::json(false)
                                                                    : nlohmann::json(*expanded)});
    if (is_true(entry, "selected")) node.properties.push_back({"selected", nlohmann::json(true)});
    if (auto url = non_empty_text("url")) node.properties.push_back({"url", nlohmann::json(*url)});
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace kestrune
