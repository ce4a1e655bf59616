#pragma once
// An element of a page held by the library: its page, the backend element and
// a disposed flag shared by the handle's copies.
#include <atomic>
#include <memory>

#include "backend/dispatch.hpp"
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class ElementHandle {
 public:
  // Wraps `element` of `page`; a CDP element known only by its node gets its
  // page object first (that failure is the answer).
  static rt::Task<Result<ElementHandle>> create(AnyElement element, Page page);

  const Page& page() const { return page_; }
  const AnyElement& element() const { return element_; }
  bool is_disposed() const { return disposed_->load(); }
  const std::shared_ptr<std::atomic<bool>>& disposed_flag() const { return disposed_; }

 private:
  ElementHandle(AnyElement element, Page page)
      : page_(std::move(page)), element_(std::move(element)), disposed_(std::make_shared<std::atomic<bool>>(false)) {}
  Page page_;
  AnyElement element_;
  std::shared_ptr<std::atomic<bool>> disposed_;
};

}  // namespace kestrune
