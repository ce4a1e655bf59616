#pragma once
// The file input of a file chooser as an element of its page.
#include <optional>

#include "events/file_chooser.hpp"
#include "page/element_handle.hpp"

namespace kestrune {

// The backend's element handle when it made one, else one made from the
// input's page object; none once that page is gone.
std::optional<ElementHandle> file_chooser_element(const FileChooser& chooser);

}  // namespace kestrune
