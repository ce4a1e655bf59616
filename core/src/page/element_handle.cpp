#include "page/element_handle.hpp"

namespace kestrune {

rt::Task<Result<ElementHandle>> ElementHandle::create(AnyElement element, Page page) {
  auto handle = co_await element.remote_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return ElementHandle(std::move(element), std::move(page));
}

}  // namespace kestrune
