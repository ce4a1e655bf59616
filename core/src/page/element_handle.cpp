#include "page/element_handle.hpp"

namespace kestrune {

rt::Task<Result<ElementHandle>> ElementHandle::create(AnyElement element, Page page) {
  if (const CdpElement* cdp = element.cdp()) {
    auto id = co_await cdp->object_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
  }
  co_return ElementHandle(std::move(element), std::move(page));
}

}  // namespace kestrune
