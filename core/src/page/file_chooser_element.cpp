#include "page/file_chooser_element.hpp"

#include "page/js_handle.hpp"
#include "page/page.hpp"

namespace kestrune {

std::optional<ElementHandle> file_chooser_element(const FileChooser& chooser) {
  if (chooser.element) return *chooser.element;
  auto state = chooser.page.lock();
  if (!state) return std::nullopt;
  Page page = Page::create(state->backend, state->context);
  // Making a page points the backend page's slot at the new one, which goes
  // with the element: the slot goes back to the page the chooser came from,
  // or the page's later dialogs, choosers and downloads would find no page.
  state->backend.weak_page_slot().set(state);
  return element_from_remote(JSHandle(remote_for_object_id(page, chooser.object_id), page, true));
}

}  // namespace kestrune
