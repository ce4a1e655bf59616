#pragma once
// Element states as the page-side engine defines them, one script body per
// state, shared by locators and element handles. A body runs with the element
// as `el` and returns true or false; an element without the state answers false.
#include <string>
#include <string_view>

namespace kestrune {

enum class ElementState { Visible, Enabled, Disabled, Checked, Editable };

constexpr std::string_view element_state_body(ElementState state) {
  switch (state) {
    case ElementState::Visible: return "return window.__zq.checkElementStates(el, ['visible']) === 'done';";
    case ElementState::Enabled: return "return window.__zq.checkElementStates(el, ['enabled']) === 'done';";
    case ElementState::Disabled: return "return window.__zq.checkElementStates(el, ['disabled']) === 'done';";
    case ElementState::Checked: return "return window.__zq.getChecked(el) === true;";
    case ElementState::Editable:
      // The engine refuses elements that cannot be edited at all.
      return "try { return window.__zq.checkElementStates(el, ['editable']) === 'done'; } catch (e) { return false; }";
  }
  return "return false;";
}

// The same as a function of the element.
inline std::string element_state_function(ElementState state) {
  return "el => { " + std::string(element_state_body(state)) + " }";
}

}  // namespace kestrune
