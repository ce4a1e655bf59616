#pragma once
// Page objects that handles hold in a Chromium page: their release, the frame
// a frame element shows, and the element a held object is.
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

}  // namespace kestrune
