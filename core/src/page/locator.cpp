// Locator builders: pure selector-text composition on pages, frames, locators
// and frame locators.
#include "page/locator.hpp"

#include <fmt/format.h>

namespace kestrune {

namespace {

// A text is taken as a selector, so "span" under "has" gives `internal:has="span"`. Quoting keeps
// a nested selector that itself contains " >> " in one piece of the outer chain.
std::string inner_selector_piece(std::string_view engine, const FilterInner& inner, const Page& page) {
  if (const auto* text = std::get_if<std::string>(&inner)) return fmt::format("internal:{}={}", engine, json_quote(*text));
  // Only pages are compared, so a locator from another frame of the same page is accepted. A
  // mismatch is not reported here, as this returns plain text: it is written into the selector as
  // an error piece in place of the inner selector.
  const Locator& other = std::get<Locator>(inner);
  // Another page's elements can never be descendants of this page's.
  if (!(other.page() == page)) return fmt::format("internal:{}-cross-frame-error=true", engine);
  return fmt::format("internal:{}={}", engine, json_quote(other.selector()));
}

// Joins one piece per option that is set, in a fixed order whatever the caller's order. has_text
// "Buy" with visible true gives `internal:has-text="Buy" >> visible=true`.
std::string filter_addition(const FilterOptions& options, const Page& page) {
  std::vector<std::string> pieces;
  if (options.has_text) pieces.push_back(fmt::format("internal:has-text={}", json_quote(*options.has_text)));
  if (options.has_not_text) pieces.push_back(fmt::format("internal:has-not-text={}", json_quote(*options.has_not_text)));
  if (options.has) pieces.push_back(inner_selector_piece("has", *options.has, page));
  if (options.has_not) pieces.push_back(inner_selector_piece("has-not", *options.has_not, page));
  // An unset `visible` adds nothing, whereas false adds `visible=false`; the two are different
  // filters.
  if (options.visible) pieces.push_back(fmt::format("visible={}", *options.visible ? "true" : "false"));
  std::string out;
  for (const auto& piece : pieces) {
    // The separator goes only between pieces, so the result can be appended to another selector as
    // it is.
    if (!out.empty()) out += " >> ";
    out += piece;
  }
  return out;
}

std::string text_selector(std::string_view engine, const TextMatcher& text, bool exact) {
  return build_text_selector(engine, text, exact);
}

}  // namespace

// ---- Locator ------------------------------------------------------------------------

Locator Locator::locator(std::string_view selector) const {
  // An empty selector gets no leading " >> ": "ul" plus "li" gives "ul >> li", while "" plus "li"
  // gives just "li".
  std::string joined = selector_.empty() ? std::string(selector) : fmt::format("{} >> {}", selector_, selector);
  // The frame and the strictness carry over, so a chain built from a non-strict locator stays
  // non-strict.
  return Locator(std::move(joined), frame_, strict_);
}

Locator Locator::filter(const FilterOptions& options) const {
  std::string addition = filter_addition(options, page());
  // With no option set there is nothing to append, and joining an empty text would leave a
  // dangling " >> ".
  if (addition.empty()) return *this;
  return locator(addition);
}

// The other locator goes in as one quoted operand, so its own " >> " steps stay inside it. Only
// its selector text is used; its frame and strictness are not carried over.
Locator Locator::or_(const Locator& other) const {
  return locator(fmt::format("internal:or={}", json_quote(other.selector())));
}

// Built like or_(), with the other selector quoted as the operand; the result keeps this locator's
// frame and strictness.
Locator Locator::and_(const Locator& other) const {
  return locator(fmt::format("internal:and={}", json_quote(other.selector())));
}

// As in the other get_by_ methods, the builder yields one selector piece and locator() appends it,
// so the search continues from this locator's selector and keeps its strictness.
Locator Locator::get_by_role(std::string_view role, const RoleOptions& options) const {
  return locator(build_role_selector(role, options));
}
Locator Locator::get_by_text(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:text", text, exact));
}
Locator Locator::get_by_label(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:label", text, exact));
}
// Title, alt text and placeholder are matched through the attribute of that name, whereas text and
// label have engines of their own.
Locator Locator::get_by_title(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("title", text, exact));
}
Locator Locator::get_by_alt_text(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("alt", text, exact));
}
Locator Locator::get_by_placeholder(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("placeholder", text, exact));
}

// ---- FrameLocator ---------------------------------------------------------------------

Locator FrameLocator::locator(std::string_view selector) const {
  // The marker must stand between the two selectors: what precedes it finds the frame's element,
  // and what follows is looked up inside that frame. The result is strict.
  return Locator(fmt::format("{} >> {} >> {}", selector_, kEnterFrameMarker, selector), frame_, true);
}
// The filter is appended after the marker and the inner selector, so it narrows elements inside
// the frame and not the frame's own element.
Locator FrameLocator::locator(std::string_view selector, const FilterOptions& options) const {
  return locator(selector).filter(options);
}
Locator FrameLocator::get_by_role(std::string_view role, const RoleOptions& options) const {
  return locator(build_role_selector(role, options));
}
Locator FrameLocator::get_by_text(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:text", text, exact));
}
Locator FrameLocator::get_by_label(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:label", text, exact));
}
Locator FrameLocator::get_by_title(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("title", text, exact));
}
Locator FrameLocator::get_by_alt_text(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("alt", text, exact));
}
Locator FrameLocator::get_by_placeholder(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("placeholder", text, exact));
}

// ---- Frame ----------------------------------------------------------------------------

Locator Frame::locator(std::string_view selector) const { return Locator(std::string(selector), *this, true); }
// The filter takes its page from the locator just built, so `has` and `has_not` locators are
// compared with this frame's page.
Locator Frame::locator(std::string_view selector, const FilterOptions& options) const {
  return locator(selector).filter(options);
}
// This and the following builders start from an empty chain: the piece they build becomes the
// whole selector of a strict locator in this frame.
Locator Frame::get_by_role(std::string_view role, const RoleOptions& options) const {
  return locator(build_role_selector(role, options));
}
Locator Frame::get_by_text(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:text", text, exact));
}
Locator Frame::get_by_label(const TextMatcher& text, bool exact) const {
  return locator(text_selector("internal:label", text, exact));
}
Locator Frame::get_by_title(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("title", text, exact));
}
Locator Frame::get_by_alt_text(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("alt", text, exact));
}
Locator Frame::get_by_placeholder(const TextMatcher& text, bool exact) const {
  return locator(build_attr_selector("placeholder", text, exact));
}
// The attribute to match is left to build_test_id_selector(); only the id matcher is passed.
Locator Frame::get_by_test_id(const TextMatcher& id) const { return locator(build_test_id_selector(id)); }

// ---- Page -----------------------------------------------------------------------------

namespace {

// Looks up the page's main frame and runs `build` on it; if the lookup fails, its error is
// returned and `build` is not called. The callers' lambdas capture their arguments by reference,
// which holds because `build` runs before this returns and is not stored.
template <class Build>
Result<Locator> on_main_frame(const Page& page, Build build) {
  auto frame = page.main_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  return build(*frame);
}

}  // namespace

// Building on a page can fail, unlike on a frame, because the main frame has to be found first;
// hence the Result. The selector text is the one Frame would build.
Result<Locator> Page::locator(std::string_view selector) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.locator(selector); });
}
// The filter options are applied by the frame's overload, so both ways of calling compose the same
// text.
Result<Locator> Page::locator(std::string_view selector, const FilterOptions& options) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.locator(selector, options); });
}
Result<Locator> Page::get_by_role(std::string_view role, const RoleOptions& options) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_role(role, options); });
}
Result<Locator> Page::get_by_text(const TextMatcher& text, bool exact) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_text(text, exact); });
}
Result<Locator> Page::get_by_label(const TextMatcher& text, bool exact) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_label(text, exact); });
}
Result<Locator> Page::get_by_title(const TextMatcher& text, bool exact) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_title(text, exact); });
}
Result<Locator> Page::get_by_alt_text(const TextMatcher& text, bool exact) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_alt_text(text, exact); });
}
Result<Locator> Page::get_by_placeholder(const TextMatcher& text, bool exact) const {
  return on_main_frame(*this, [&](const Frame& f) { return f.get_by_placeholder(text, exact); });
}

}  // namespace kestrune
