// Page objects held by handles: their release, the frame a frame element
// shows, the element a held object is, and the frame an element is in with
// the element that shows that frame.
#include <fmt/format.h>

#include "backend/cdp/handles.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_bidi.hpp"
#include "backend/bidi/evaluation.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"

namespace kestrune {

namespace {

// Translates between the names a page object can go by here: a held handle, an element, and the id
// of a frame. The members that take a handle look at the page's backend first and then require the
// handle to hold that backend's record; the tasks answer a mismatch error otherwise, while
// element_of_handle answers nothing. The id that element_frame gives for an element can be passed
// to frame_owner to reach the element that shows this frame, which lets a caller climb outwards
// frame by frame. WebKit pages refuse both of those steps.
rt::Task<Result<std::optional<std::string>>> no_content_frame() { co_return std::optional<std::string>(); }

// Needs no question to the browser: a BiDi element carries the id of its browsing context, and
// that id serves as the frame id. `context_id` must be set, since it is read without a test.
rt::Task<Result<std::optional<std::string>>> bidi_frame_of(BidiElement element) {
  co_return std::optional<std::string>(*element.context_id);
}

// The pipe and the raw backend share CdpPage and CdpElement, but AnyElement wraps them as two
// different kinds. The caller therefore passes `kind` along, so that the element found has the
// same kind as its page.
rt::Task<Result<AnyElement>> cdp_frame_owner(BackendKind kind, CdpPage page, std::string frame_id) {
  auto owner = co_await frame_owner_of(page, std::move(frame_id));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (kind == BackendKind::CdpPipe) co_return AnyElement(AnyElement::CdpPipe{std::move(*owner)});
  co_return AnyElement(AnyElement::CdpRaw{std::move(*owner)});
}

rt::Task<Result<AnyElement>> bidi_frame_owner_element(BidiPage page, std::string frame_id) {
  auto owner = co_await bidi_frame_owner(page, std::move(frame_id));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  co_return AnyElement(AnyElement::Bidi{std::move(*owner)});
}

// The inspector protocol reports no frame's owner element and no node's frame.
CoreError webkit_frame_owner_refusal(std::string_view operation) {
  // The operation opens the message, as in "frame_owner on the WebKit backend: ...".
  return CoreError::unsupported(fmt::format(
      "{} on the WebKit backend: its inspector protocol names no frame's owner element, so a frame of another site "
      "cannot be placed in the page",
      operation));
}

}  // namespace

rt::Task<Result<void>> AnyPage::release_handle(RemoteHandle handle) const {
  if (const BidiPage* p = bidi()) {
    const auto* h = handle.get_if<RemoteHandle::Bidi>();
    if (!h) return refused<void>(handle_backend_mismatch(handle, kind()));
    return bidi_release_handle(*p, *h);
  }
  if (const WebKitPage* p = webkit()) {
    const auto* wk = handle.get_if<RemoteHandle::WebKit>();
    if (!wk) return refused<void>(handle_backend_mismatch(handle, kind()));
    return webkit_release_object(*p, wk->object_id);
  }
  const CdpPage* page = cdp();
  // Tested before the handle is looked at, so that a page of no known kind is reported as
  // unsupported and not as a mismatch.
  if (!page) return refused<void>(unsupported_on("release_handle", kind()));
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  if (!cdp_handle) return refused<void>(handle_backend_mismatch(handle, kind()));
  return release_object(*page, cdp_handle->object_id);
}

// An empty optional is a success without a frame. WebKit pages answer it for any handle, even one
// of another backend, so there it does not show that the element has no frame.
rt::Task<Result<std::optional<std::string>>> AnyPage::element_content_frame(RemoteHandle handle) const {
  if (const BidiPage* p = bidi()) {
    const auto* h = handle.get_if<RemoteHandle::Bidi>();
    if (!h) return refused<std::optional<std::string>>(handle_backend_mismatch(handle, kind()));
    return bidi_content_frame(*p, *h);
  }
  if (webkit()) return no_content_frame();  // the inspector names no element's frame
  const CdpPage* page = cdp();
  if (!page) return refused<std::optional<std::string>>(unsupported_on("element_content_frame", kind()));
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  if (!cdp_handle) return refused<std::optional<std::string>>(handle_backend_mismatch(handle, kind()));
  return content_frame_of(*page, cdp_handle->object_id);
}

// The element decides for BiDi and the page for WebKit; CDP needs a record from both.
rt::Task<Result<std::optional<std::string>>> AnyPage::element_frame(AnyElement element) const {
  if (const BidiElement* e = element.bidi()) return bidi_frame_of(*e);
  if (webkit()) return refused<std::optional<std::string>>(webkit_frame_owner_refusal("element_frame"));
  const CdpPage* page = cdp();
  const CdpElement* e = element.cdp();
  if (!page) return refused<std::optional<std::string>>(unsupported_on("element_frame", kind()));
  // Here the page is a CDP page and the element is not, so the error names the element's kind.
  if (!e) return refused<std::optional<std::string>>(unsupported_on("element_frame", element.kind()));
  return frame_of_element(*page, *e);
}

rt::Task<Result<AnyElement>> AnyPage::frame_owner(std::string frame_id) const {
  if (const BidiPage* p = bidi()) return bidi_frame_owner_element(*p, std::move(frame_id));
  if (webkit()) return refused<AnyElement>(webkit_frame_owner_refusal("frame_owner"));
  if (const CdpPage* p = cdp()) return cdp_frame_owner(kind(), *p, std::move(frame_id));
  return refused<AnyElement>(unsupported_on("frame_owner", kind()));
}

// Builds the element record around the object id in the handle. This is no task and awaits no
// reply that could tell whether the object is an element, so the caller has to know that already.
std::optional<AnyElement> AnyPage::element_of_handle(const RemoteHandle& handle) const {
  if (const BidiPage* p = bidi()) return bidi_element_of_handle(*p, handle);
  if (const WebKitPage* p = webkit()) {
    const auto* wk = handle.get_if<RemoteHandle::WebKit>();
    if (!wk) return std::nullopt;
    // The handle supplies only the object id; the route comes from the page as it stands at this
    // call.
    return AnyElement(AnyElement::WebKit{WebKitElement{wk->object_id, p->current_route()}});
  }
  const CdpPage* page = cdp();
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  // Either lack gives the same empty answer, so the two are tested together.
  if (!page || !cdp_handle) return std::nullopt;
  CdpElement element = element_of_object(*page, cdp_handle->object_id);
  if (kind() == BackendKind::CdpPipe) return AnyElement(AnyElement::CdpPipe{std::move(element)});
  return AnyElement(AnyElement::CdpRaw{std::move(element)});
}

}  // namespace kestrune
