#pragma once
// The end of a page, for the waits that only the page's own traffic could end.
#include "runtime/flag.hpp"

namespace kestrune {

// Set once, when a page closes or its browser goes. A route's decision, a
// request's response and a response's end are awaited until it is set.
class PageGone : public rt::Flag {};

}  // namespace kestrune
