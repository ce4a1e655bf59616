/*
 * Runs every handler on a file chooser, even after one took it, and releases elements left
 * unclaimed.
 */
#include "events/file_chooser.hpp"

#include "runtime/runtime.hpp"

namespace kestrune {

void dispatch_file_chooser(const FileChooserList& list, const std::shared_ptr<FileChooser>& chooser) {
  if (list.notify(chooser)) return;
  // Calling an empty std::function would throw.
  if (!chooser->dispose_element) return;
  rt::spawn(chooser->dispose_element()).detach();
}

}  // namespace kestrune
