#pragma once
// Keyboard and mouse input on a CDP page: each event one command in the page's
// session, each reply awaited before the next unless said otherwise.
#include <cstdint>
#include <span>
#include <string>

#include "backend/cdp/mouse.hpp"
#include "backend/cdp/page.hpp"
#include "error.hpp"
#include "values/keys.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

rt::Task<Result<void>> key_down(const CdpPage& page, std::string key, std::uint32_t modifiers);
rt::Task<Result<void>> press_key_up(const CdpPage& page, std::string key, std::uint32_t modifiers);
// `held`: the modifier bits the keyboard holds down, which the events carry.
rt::Task<Result<void>> key_up(const CdpPage& page, std::string key, std::uint32_t held = 0);
// One key name, or modifier names and a main key joined by "+".
rt::Task<Result<void>> press_key(const CdpPage& page, std::string key_text, std::uint32_t held = 0);
rt::Task<Result<void>> press_modifiers(const CdpPage& page, std::vector<Modifier> modifiers);
rt::Task<Result<void>> release_modifiers(const CdpPage& page, std::vector<Modifier> modifiers);

// A plain click: press and release written together, then both replies
// awaited; the point becomes the page's mouse position.
rt::Task<Result<void>> click(const CdpPage& page, std::string button, double x, double y,
                             std::uint32_t click_count);
// The click that ends an element action (moves in steps, repeated clicks, a
// pause between press and release).
rt::Task<Result<void>> click_at(const CdpPage& page, double x, double y, CdpClickSettings settings);

}  // namespace kestrune
