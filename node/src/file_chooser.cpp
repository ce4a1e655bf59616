// The JavaScript class FileChooser: a file dialog a page was about to open for
// a file input, answered by giving the input its files.
#include <node_api.h>

#include <functional>

#include "action_args.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/file_chooser.hpp"
#include "page/file_chooser_element.hpp"

namespace kestrune::binding {

namespace {

// Wraps a native file chooser for JavaScript, pairing it with the file input looked up once when
// the instance is made. Methods that need the input go through one helper, which turns a missing
// input into a target-closed error. Setting files reads its arguments first and then hands a task
// factory to the async binding, while the other methods answer synchronously from the record.
struct FileChooserRecord {
  std::shared_ptr<FileChooser> chooser;
  // The file input, shared by every `element` answer of this instance; none
  // once the chooser's page was gone before the instance was made.
  std::optional<ElementHandle> element;
};
std::optional<CoreError> ended_error(const FileChooserRecord& record) { return ended_error(*record.chooser); }

// Answers a copy of the stored handle, so the record keeps its own for later calls. An empty
// handle becomes an error here, and callers need no check of their own.
Result<ElementHandle> chooser_element(const FileChooserRecord& self) {
  if (self.element) return *self.element;
  return std::unexpected(CoreError::target_closed("file chooser's page has been closed"));
}

napi_value file_chooser_element(napi_env env, napi_callback_info info) {
  return sync_method<FileChooserRecord>(env, info, 0, [](Call& call, FileChooserRecord& self) -> JsResult<napi_value> {
    auto element = chooser_element(self);
    if (!element) return std::unexpected(js_error_from_core(element.error()));
    return element_handle_to_js(call.env, std::move(*element));
  });
}

// Reads a field of the chooser and never touches the element, so it still answers when the input
// is gone.
napi_value file_chooser_is_multiple(napi_env env, napi_callback_info info) {
  return sync_method<FileChooserRecord>(
      env, info, 0, [](Call& call, FileChooserRecord& self) { return js_boolean(call.env, self.chooser->multiple); });
}

// Wraps an error in a task, because the factory below is a plain lambda whose two branches must
// both return a task.
rt::Task<Result<void>> refused_files(CoreError error) { co_return std::unexpected(std::move(error)); }

napi_value file_chooser_set_files(napi_env env, napi_callback_info info) {
  return async_method<FileChooserRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<FileChooserRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto files = read_input_files(call.env, call.arg(0), "setInputFiles");
        if (!files) return std::unexpected(std::move(files.error()));
        auto options = read_optional_record<SetInputFilesOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // The element is captured as a result, not unwrapped: bad arguments are reported first,
        // and a missing input fails only when the task is made.
        return [element = chooser_element(*self), files = std::move(*files),
                core = to_core(std::move(*options))]() -> rt::Task<Result<void>> {
          if (!element) return refused_files(element.error());
          return element->set_input_files(files, core);
        };
      },
      js_undefined);
}

const ClassDeclaration<FileChooserRecord> file_chooser_class("FileChooser", {
                                                                                method("element", file_chooser_element),
                                                                                method("isMultiple",
                                                                                       file_chooser_is_multiple),
                                                                                method("setFiles", file_chooser_set_files),
                                                                            });

}  // namespace

JsResult<napi_value> file_chooser_to_js(napi_env env, std::shared_ptr<FileChooser> chooser) {
  // Must come before the next line, which moves the chooser away and leaves the pointer null.
  std::optional<ElementHandle> element = file_chooser_element(*chooser);
  return to_js(env, FileChooserRecord{std::move(chooser), std::move(element)});
}

}  // namespace kestrune::binding
