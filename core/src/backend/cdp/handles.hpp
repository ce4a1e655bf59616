#pragma once
// Page objects that handles hold in a Chromium page: their release, the frame
// a frame element shows, the element a held object is, and the frame that
// holds an element with the element that shows that frame.
#include <optional>
#include <string>

#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Lets the browser free the object (Runtime.releaseObject).
rt::Task<Result<void>> release_object(const CdpPage& page, std::string object_id);

// The frame id of the frame an iframe or frame element shows; none for any
// other node.
rt::Task<Result<std::optional<std::string>>> content_frame_of(const CdpPage& page, std::string object_id);

// The element of the page's session that the object is.
CdpElement element_of_object(const CdpPage& page, std::string object_id);

// The frame whose document holds the element: the child frame of the page
// whose owner element shows that document (DOM.getFrameOwner, then the owner's
// content document); none when no child frame of the page shows it.
rt::Task<Result<std::optional<std::string>>> frame_of_element(const CdpPage& page, CdpElement element);

// The iframe or frame element that shows a child frame, as an object of its
// parent's document (DOM.getFrameOwner, DOM.resolveNode).
rt::Task<Result<CdpElement>> frame_owner_of(const CdpPage& page, std::string frame_id);

}  // namespace kestrune
