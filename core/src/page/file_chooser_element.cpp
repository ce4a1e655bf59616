/*
 * Gives the file input of a chooser as an element handle, rebuilding the page from its weak state
 * when only an object id is held.
 */
#include "page/file_chooser_element.hpp"

#include "page/js_handle.hpp"
#include "page/page.hpp"

namespace kestrune {

std::optional<ElementHandle> file_chooser_element(const FileChooser& chooser) {
  if (chooser.element) return *chooser.element;
  auto state = chooser.page.lock();
  if (!state) return std::nullopt;
  Page page = Page::of_state(std::move(state));
  return element_from_remote(JSHandle(remote_for_object_id(page, chooser.object_id), page, true));
}

}  // namespace kestrune
