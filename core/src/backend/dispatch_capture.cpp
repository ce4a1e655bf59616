// Page and element captures of the backend-neutral layer: screenshots, PDF and
// the accessibility tree.
#include "backend/cdp/page_capture.hpp"
#include "backend/dispatch.hpp"

namespace kestrune {

namespace {

// Every alternative of the variant has to carry a `page` that binds to `const CdpPage&`, or the
// visit does not compile. The lambda spells out its return type because plain deduction would drop
// the reference and return a copy. The result points into `v`, so it is valid only while `v` is.
template <class V>
const CdpPage& capture_page_of(const V& v) {
  return std::visit([](const auto& arm) -> const CdpPage& { return arm.page; }, v);
}

}  // namespace

rt::Task<Result<Bytes>> AnyPage::screenshot(ScreenshotParams params) const {
  return capture_screenshot(capture_page_of(value()), std::move(params));
}

rt::Task<Result<Bytes>> AnyPage::pdf(PdfParams params) const { return print_to_pdf(capture_page_of(value()), std::move(params)); }

rt::Task<Result<std::vector<AxNode>>> AnyPage::accessibility_tree(int32_t max_depth) const {
  return full_ax_tree(capture_page_of(value()), max_depth);
}

rt::Task<Result<Bytes>> AnyElement::screenshot(ImageFormat format) const {
  return capture_element_screenshot(*cdp(), format);
}

}  // namespace kestrune
