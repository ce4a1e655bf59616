#pragma once
// What a page capture takes and gives: screenshot and PDF parameters, the
// paper geometry of a PDF, and the nodes of an accessibility tree.
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "values/options.hpp"

namespace kestrune {

enum class ImageFormat : uint8_t { Png = 0, Jpeg = 1, Webp = 2 };
enum class ScreenshotScale : uint8_t { Css = 0, Device = 1, Unset = 2 };
enum class ScreenshotAnimations : uint8_t { Disabled = 0, Allow = 1, Unset = 2 };
enum class ScreenshotCaret : uint8_t { Hide = 0, Initial = 1, Unset = 2 };

// "png", "jpeg", "webp": the format name of a CDP capture.
std::string_view cdp_image_format_name(ImageFormat format);
// "image/png", "image/jpeg", "image/webp".
std::string_view image_mime_type(ImageFormat format);

// From the caller's words, compared exactly: "jpg"/"jpeg" and "webp", anything
// else Png; "css"/"device"; "disabled"/"allow"; "hide"/"initial"; anything
// else (or nothing) Unset.
ImageFormat image_format_from_word(const std::optional<std::string>& word);
ScreenshotScale screenshot_scale_from_word(const std::optional<std::string>& word);
ScreenshotAnimations screenshot_animations_from_word(const std::optional<std::string>& word);
ScreenshotCaret screenshot_caret_from_word(const std::optional<std::string>& word);

// One screencast frame: the decoded image and its time in seconds since the
// Unix epoch.
struct ScreencastFrame {
  Bytes data;
  double timestamp = 0;
};

// The wall-clock time in seconds since the Unix epoch, as a frame carries it;
// 0 while the clock is before the epoch.
double unix_time_seconds();

// A region in CSS pixels.
struct ClipRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenshotParams {
  std::optional<int64_t> quality;
  std::optional<ClipRect> clip;
  std::optional<std::string> style;
  bool full_page = false;
  bool omit_background = false;
  ImageFormat format = ImageFormat::Png;
  ScreenshotScale scale = ScreenshotScale::Unset;
  ScreenshotAnimations animations = ScreenshotAnimations::Unset;
  ScreenshotCaret caret = ScreenshotCaret::Unset;
};

struct PdfMargins {
  std::optional<CssLength> top;
  std::optional<CssLength> right;
  std::optional<CssLength> bottom;
  std::optional<CssLength> left;
};

struct PdfParams {
  std::optional<double> scale;
  std::optional<CssLength> width;
  std::optional<CssLength> height;
  std::optional<PdfMargins> margin;
  std::optional<std::string> format;  // a paper format name
  std::optional<std::string> path;    // written by the caller, not here
  std::optional<std::string> header_template;
  std::optional<std::string> footer_template;
  std::optional<std::string> page_ranges;
  bool display_header_footer = false;
  bool print_background = false;
  bool landscape = false;
  bool prefer_css_page_size = false;
  bool outline = false;
  bool tagged = false;
};

// Width and height in inches of a paper format (a0..a6, letter, legal, ledger,
// tabloid; ASCII case ignored); none for any other name.
std::optional<std::pair<double, double>> paper_format_size(std::string_view name);

// The printed page in inches.
struct PaperGeometry {
  double width = 8.5;
  double height = 11;
  double margin_top = 0;
  double margin_right = 0;
  double margin_bottom = 0;
  double margin_left = 0;
};

// Letter size unless a format or a width/height says otherwise (a format wins
// over width and height); absent margins are 0. An unknown format fails with
// InvalidArgument "format" "unknown paper format: <name>".
Result<PaperGeometry> pdf_paper_geometry(const PdfParams& params);

struct AxProperty {
  std::string name;
  std::optional<nlohmann::json> value;
};

struct AxNode {
  std::string node_id;
  std::optional<std::string> parent_id;
  std::optional<int64_t> backend_node_id;
  bool ignored = false;
  std::optional<std::string> role;
  std::optional<std::string> name;
  // A control's current value: on CDP the node's own "value", from the page
  // tree its "description".
  std::optional<std::string> value;
  std::vector<AxProperty> properties;
};

// Per track key, the (node id, fingerprint) pairs of the last tracked snapshot.
using SnapshotTracks = std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;

// References of one page that outlive a snapshot: a node keeps the number it
// was given in an earlier snapshot.
struct SnapshotRefs {
  std::unordered_map<std::string, std::uint64_t> numbers;  // node key -> number
  std::uint64_t next = 1;
};

// The nodes of a Chromium `Accessibility.getFullAXTree` reply's `nodes` array.
std::vector<AxNode> ax_nodes_from_cdp(const nlohmann::json& nodes);

// A node of the page-side `accessibilityTree` result with its ids, role, name,
// text value and `ignored` read; the properties are the caller's, whose
// backend fixes their order.
AxNode ax_node_from_page_entry(const nlohmann::json& entry);

// The nodes of the page-side `accessibilityTree` result (a JSON array); the
// states become properties in the order Chromium's own tree gives them:
// disabled, level, readonly, required, checked, expanded (true or false),
// selected, url. An element that is not an object gives an empty node.
std::vector<AxNode> ax_nodes_from_page_tree(const nlohmann::json& nodes);

}  // namespace kestrune
