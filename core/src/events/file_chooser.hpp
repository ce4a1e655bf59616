#pragma once
// File choosers: the record and its dispatch to the page's handler list.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events/events.hpp"
#include "runtime/types.hpp"

namespace kestrune {

class ElementHandle;

struct FileChooser {
  // The file input; the page object's remote id travels with it so that an
  // unclaimed chooser can release it.
  std::shared_ptr<ElementHandle> element;
  std::string object_id;
  bool multiple = false;
  // The core page of the backend page it was opened in.
  std::weak_ptr<PageState> page;
  // Releases the element's page object.
  std::function<rt::Task<void>()> dispose_element;
};

using FileChooserList = WaiterList<FileChooser>;

// Offers the chooser to every handler; when none takes it, its element is released
// in a task of its own.
void dispatch_file_chooser(const FileChooserList& list, const std::shared_ptr<FileChooser>& chooser);

}  // namespace kestrune
