#pragma once
// Cookies of a Firefox page's user context: read all, set one, delete all or
// one. The cookie store is addressed by the user context's storage partition,
// which does not depend on the document the page shows.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/bidi/page.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/cookie.hpp"

namespace kestrune {

// {"type": "storageKey", "userContext": <the page's user context>}
nlohmann::json bidi_cookie_partition(const BidiPage& page);
// A cookie of a storage.getCookies reply; missing or mistyped members take
// their defaults.
CookieData cookie_from_bidi(const nlohmann::json& value);
// The "cookie" parameter of storage.setCookie. A cookie given only a URL takes
// its domain (and, for https, the secure flag) from it.
nlohmann::json bidi_set_cookie_params(const CookieData& cookie);

rt::Task<Result<std::vector<CookieData>>> bidi_cookies(BidiPage page);
rt::Task<Result<void>> bidi_set_cookie(BidiPage page, CookieData cookie);
rt::Task<Result<void>> bidi_delete_cookies(BidiPage page);
// Deletes the cookies with exactly this name, domain and path.
rt::Task<Result<void>> bidi_delete_cookie(BidiPage page, CookieData cookie);

}  // namespace kestrune
