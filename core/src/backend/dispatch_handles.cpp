// Page objects held by handles: their release, the frame a frame element
// shows, and the element a held object is.
#include "backend/cdp/handles.hpp"
#include "backend/dispatch.hpp"
#include "backend/dispatch_arms.hpp"
#include "backend/dispatch_bidi.hpp"
#include "backend/bidi/evaluation.hpp"
#include "backend/dispatch_webkit.hpp"

namespace kestrune {

namespace {

// Success with an empty optional, meaning that no frame is known, as distinct from an error.
rt::Task<Result<std::optional<std::string>>> no_content_frame() { co_return std::optional<std::string>(); }

}  // namespace

// Picks the arm by the page's backend, then requires the handle to be of that same backend, since
// an object id means nothing to another one. A handle of the wrong kind gives a mismatch error,
// while a page that is none of the three gives an unsupported error. Both come back through the
// returned task, and nothing is sent to the browser.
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
  if (!page) return refused<void>(unsupported_on("release_handle", kind()));
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  if (!cdp_handle) return refused<void>(handle_backend_mismatch(handle, kind()));
  return release_object(*page, cdp_handle->object_id);
}

rt::Task<Result<std::optional<std::string>>> AnyPage::element_content_frame(RemoteHandle handle) const {
  if (const BidiPage* p = bidi()) {
    const auto* h = handle.get_if<RemoteHandle::Bidi>();
    if (!h) return refused<std::optional<std::string>>(handle_backend_mismatch(handle, kind()));
    return bidi_content_frame(*p, *h);
  }
  // This returns before the handle is looked at, so a handle from another backend also yields the
  // empty answer here and not a mismatch error.
  if (webkit()) return no_content_frame();  // the inspector names no element's frame
  const CdpPage* page = cdp();
  if (!page) return refused<std::optional<std::string>>(unsupported_on("element_content_frame", kind()));
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  if (!cdp_handle) return refused<std::optional<std::string>>(handle_backend_mismatch(handle, kind()));
  return content_frame_of(*page, cdp_handle->object_id);
}

// Builds the element directly, without a task. In the WebKit and CDP arms a handle of another
// backend gives nullopt where the two methods above report an error, so the caller cannot learn
// the reason from the result.
std::optional<AnyElement> AnyPage::element_of_handle(const RemoteHandle& handle) const {
  if (const BidiPage* p = bidi()) return bidi_element_of_handle(*p, handle);
  if (const WebKitPage* p = webkit()) {
    const auto* wk = handle.get_if<RemoteHandle::WebKit>();
    if (!wk) return std::nullopt;
    // The element is tied to the route the page has at the time of this call.
    return AnyElement(AnyElement::WebKit{WebKitElement{wk->object_id, p->current_route()}});
  }
  const CdpPage* page = cdp();
  const auto* cdp_handle = handle.get_if<RemoteHandle::Cdp>();
  if (!page || !cdp_handle) return std::nullopt;
  CdpElement element = element_of_object(*page, cdp_handle->object_id);
  // Both CDP transports share the CdpElement type, so the page's kind decides which alternative
  // wraps it and the element keeps reporting the same backend as its page.
  if (kind() == BackendKind::CdpPipe) return AnyElement(AnyElement::CdpPipe{std::move(element)});
  return AnyElement(AnyElement::CdpRaw{std::move(element)});
}

}  // namespace kestrune
