#pragma once
// Cookies of a CDP page's browser context: read all, set one, delete one or all.
#include <optional>
#include <string>
#include <vector>

#include "backend/cdp/page.hpp"
#include "values/cookie.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// A cookie of a `Storage.getCookies` reply; missing or mistyped members take
// their defaults.
CookieData cookie_from_cdp(const Json& value);
// The parameters of `Network.setCookie`.
Json set_cookie_params(const CookieData& cookie);

// Every cookie of the page's browser context.
rt::Task<Result<std::vector<CookieData>>> cookies(const CdpPage& page);
rt::Task<Result<void>> set_cookie(const CdpPage& page, CookieData cookie);
// Deletes exactly the cookie of this name, domain and path.
rt::Task<Result<void>> delete_cookie(const CdpPage& page, const CookieData& cookie);
// Deletes the context's cookies one by one; stops at the first failure.
rt::Task<Result<void>> delete_cookies(const CdpPage& page);

}  // namespace kestrune
