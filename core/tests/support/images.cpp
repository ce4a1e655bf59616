/*
 * Reads image sizes straight from PNG and JPEG header bytes, and single pixels by letting a page
 * draw the image on a canvas. is_rgb compares such a pixel with a tolerance.
 */
#include "support/images.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "support/run_task.hpp"
#include "util/text.hpp"

namespace test_support {

using kestrune::Bytes;

namespace {

// Most significant byte first: 00 00 01 2C gives 300. The caller makes sure that four bytes exist
// from `at`.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ImageSize& s) { return os << s.width << "x" << s.height; }

ImageSize png_size(const Bytes& b) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes reach to the end of the height: signature, chunk length and type, then width at 16
  // and height at 20.
  if (b.size() < 24 || !std::equal(kSignature, kSignature + 8, b.begin())) return {};
  if (std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return {};
  return {be32(b, 16), be32(b, 20)};
}

ImageSize jpeg_size(const Bytes& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  std::size_t at = 2;
  while (at + 9 < b.size()) {
    if (b[at] != 0xFF) return {};
    const std::uint8_t marker = b[at + 1];
    const std::size_t length = (std::size_t(b[at + 2]) << 8) | b[at + 3];
    // In these frame headers a precision byte follows the length, then height, then width: 01 2C
    // at `at + 7` is a width of 300.
    if (marker >= 0xC0 && marker <= 0xC3)
      return {(std::uint32_t(b[at + 7]) << 8) | b[at + 8], (std::uint32_t(b[at + 5]) << 8) | b[at + 6]};
    // The length counts its own two bytes but not the marker's two, so a length of 16 moves `at`
    // by 18.
    at += 2 + length;
  }
  return {};
}

// A data URL does not taint the canvas, so getImageData may read it, and base64 has no quote that
// could end the script's string.
std::vector<int> png_pixel(const kestrune::AnyPage& page, const Bytes& png, int x, int y) {
  std::string script = "(async () => { const img = new Image(); img.src = 'data:image/png;base64," +
                       kestrune::text::base64_encode(png) +
                       "'; await img.decode(); const c = document.createElement('canvas');"
                       " c.width = img.width; c.height = img.height; const g = c.getContext('2d');"
                       " g.drawImage(img, 0, 0); return Array.from(g.getImageData(" +
                       std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data); })()";
  auto value = run(page.evaluate(std::move(script)));
  if (!value) throw std::runtime_error("evaluate: " + value.error().text());
  return value->get<std::vector<int>>();
}

::testing::AssertionResult is_rgb(const std::vector<int>& px, int r, int g, int b) {
  // An expected 100 accepts 92 to 108.
  auto near = [](int a, int e) { return a >= e - 8 && a <= e + 8; };
  if (px.size() == 4 && near(px[0], r) && near(px[1], g) && near(px[2], b)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "pixel";
  for (int v : px) failure << " " << v;
  return failure << ", expected " << r << " " << g << " " << b;
}

}  // namespace test_support
