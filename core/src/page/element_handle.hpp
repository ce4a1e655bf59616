#pragma once
// An element of a page held by the library: its JavaScript handle (page,
// remote object, shared disposed flag) and the backend's element. Element
// actions run as locator actions on a marker the element carries meanwhile.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class ElementHandle {
 public:
  // Wraps `element` of `page`; a CDP element known only by its node gets its
  // page object first (that failure is the answer).
  static rt::Task<Result<ElementHandle>> create(AnyElement element, Page page);
  // The same for an element of `frame`'s document: the handle fails with the
  // detached-frame error once that frame is detached.
  static rt::Task<Result<ElementHandle>> create(AnyElement element, Frame frame);

  const JSHandle& handle() const { return handle_; }
  const Page& page() const { return handle_.page(); }
  const AnyElement& element() const { return element_; }
  bool is_disposed() const { return handle_.is_disposed(); }
  const std::shared_ptr<std::atomic<bool>>& disposed_flag() const { return handle_.disposed_flag(); }

  // Adds a new marker id ("zqeh<n>", n from one process-wide counter) to the
  // element's `data-zq-eh` list; the id.
  rt::Task<Result<std::string>> mark() const;
  // The selector that finds the element marked with `id`.
  static std::string marker_selector(std::string_view id);

  // Marks the element, runs `action` on a strict locator for the marker in
  // the frame whose document holds the element, and removes the marker again
  // whatever the action's outcome (its removal's failure is dropped).
  template <class T>
  rt::Task<Result<T>> with_locator(std::function<rt::Task<Result<T>>(Locator)> action) const {
    return with_locator_task<T>(*this, std::move(action));
  }

  // ---- actions (element_handle_actions.cpp): each runs the locator action of
  // the same name on a marker the element carries meanwhile, in its own frame.
  rt::Task<Result<void>> click(ClickActionOptions options = {}) const;
  rt::Task<Result<void>> dblclick(DblClickActionOptions options = {}) const;
  rt::Task<Result<void>> fill(std::string value, FillOptions options = {}) const;
  rt::Task<Result<void>> type_str(std::string text, TypeOptions options = {}) const;
  rt::Task<Result<void>> press(std::string key, PressOptions options = {}) const;
  rt::Task<Result<void>> hover(ActionOptions options = {}) const;
  rt::Task<Result<void>> tap(ActionOptions options = {}) const;
  rt::Task<Result<void>> check(CheckOptions options = {}) const;
  rt::Task<Result<void>> uncheck(CheckOptions options = {}) const;
  rt::Task<Result<void>> set_checked(bool checked, CheckOptions options = {}) const;
  rt::Task<Result<std::vector<std::string>>> select_option(std::vector<SelectOptionValue> values,
                                                           SelectOptionOptions options = {}) const;
  rt::Task<Result<void>> dispatch_event(std::string type, std::optional<nlohmann::json> init = std::nullopt,
                                        DispatchEventOptions options = {}) const;

  // ---- waits (element_handle_actions.cpp), on the element itself --------------------
  // Until the element is "visible", "hidden", "stable", "enabled", "disabled"
  // or "editable"; none: the page's default time-out, 0: no limit.
  rt::Task<Result<void>> wait_for_element_state(std::string state,
                                                std::optional<std::uint64_t> timeout = std::nullopt) const;
  // Until a descendant matches the CSS selector; that descendant.
  rt::Task<Result<ElementHandle>> wait_for_selector(std::string selector,
                                                    std::optional<std::uint64_t> timeout = std::nullopt) const;

  // Gives the element (a file input) these files, as the locator action on
  // its marker does.
  rt::Task<Result<void>> set_input_files(InputFiles files, SetInputFilesOptions options = {}) const;

  // `script` (a function of the element) must give a boolean; Evaluation
  // "<name>: expected bool, got <value>" otherwise.
  rt::Task<Result<bool>> eval_predicate(std::string script, std::string name) const;
  // States as the page-side engine defines them; an element without the state
  // answers false.
  rt::Task<Result<bool>> is_visible() const;
  rt::Task<Result<bool>> is_hidden() const;
  rt::Task<Result<bool>> is_enabled() const;
  rt::Task<Result<bool>> is_disabled() const;
  rt::Task<Result<bool>> is_checked() const;
  rt::Task<Result<bool>> is_editable() const;

  // The frame an iframe or frame element shows; none for other elements.
  rt::Task<Result<std::optional<Frame>>> content_frame() const;
  // The frame whose document holds the element: the main frame unless the
  // element's window is a child frame the page can name.
  rt::Task<Result<Frame>> owner_frame() const;

  rt::Task<Result<void>> dispose() const { return handle_.dispose(); }

 private:
  ElementHandle(JSHandle handle, AnyElement element) : handle_(std::move(handle)), element_(std::move(element)) {}
  friend std::optional<ElementHandle> element_from_remote(const JSHandle& handle);

  struct Marked {
    std::string id;
    Locator locator;
  };
  rt::Task<Result<Marked>> mark_for_locator() const;
  rt::Task<void> unmark(std::string id) const;

  template <class T>
  static rt::Task<Result<T>> with_locator_task(ElementHandle self,
                                               std::function<rt::Task<Result<T>>(Locator)> action) {
    if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
    auto marked = co_await self.mark_for_locator();
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    Result<T> result = co_await action(marked->locator);
    co_await self.unmark(std::move(marked->id));
    co_return result;
  }

  JSHandle handle_;
  AnyElement element_;
};

// The element behind a handle: none when the handle is disposed, holds an
// inline value, is no DOM node, or names an object of another backend. The
// result shares the handle's disposed flag.
std::optional<ElementHandle> element_from_remote(const JSHandle& handle);

}  // namespace kestrune
