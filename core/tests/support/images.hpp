#pragma once
// Captures in tests: two fixture documents, and what a test reads back from a
// captured image (the size in a PNG or JPEG header, the colour of one pixel
// decoded by the page itself).
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"

namespace test_support {

// A document taller than the viewport with a 100x50 box at (30, 40) and a
// 20x20 box inside it at (60, 55).
inline constexpr std::string_view kCapturePage = R"HTML(<!doctype html><html><head><style>
  html, body { margin: 0; padding: 0; background: #fff; }
  #tall { width: 10px; height: 1000px; }
  #box { position: absolute; left: 30px; top: 40px; width: 100px; height: 50px; background: rgb(255, 0, 0); }
  #dot { position: absolute; left: 30px; top: 15px; width: 20px; height: 20px; background: rgb(0, 0, 255); }
</style></head><body><div id="tall"></div><div id="box"><div id="dot"></div></div>
<input id="field" value="" style="position:absolute; left: 200px; top: 40px"></body></html>)HTML";

// Headings, a button inside a presentational wrapper, a link and a checked
// checkbox.
inline constexpr std::string_view kAxPage = R"HTML(<!doctype html><html><body>
<h1>Title</h1>
<div role="presentation"><button id="go">Go</button></div>
<h3>Sub</h3>
<a href="/next">Next page</a>
<input type="checkbox" aria-label="Agree" checked>
<div>plain text</div>
</body></html>)HTML";

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ImageSize& s);

// The size in a PNG's header; 0x0 when the bytes are no PNG.
ImageSize png_size(const kestrune::Bytes& b);
// The size in a JPEG's start-of-frame segment; 0x0 when none is found.
ImageSize jpeg_size(const kestrune::Bytes& b);

// The RGBA colour at (x, y) of a PNG, decoded through a canvas in `page`;
// throws when the page cannot evaluate.
std::vector<int> png_pixel(const kestrune::AnyPage& page, const kestrune::Bytes& png, int x, int y);
// Whether a pixel is the colour (each channel within 8).
::testing::AssertionResult is_rgb(const std::vector<int>& px, int r, int g, int b);

}  // namespace test_support
