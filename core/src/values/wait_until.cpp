/*
 * Maps load states to their words and back, so each state survives the round trip.
 */
#include "values/wait_until.hpp"

namespace kestrune {

std::string_view wait_until_word(WaitUntil w) {
  switch (w) {
    case WaitUntil::Commit:
      return "commit";
    case WaitUntil::DomContentLoaded:
      return "domcontentloaded";
    case WaitUntil::Load:
      break;
  }
  return "load";
}

WaitUntil wait_until_from_word(std::optional<std::string_view> word) {
  // An empty optional equals neither literal, so it falls through to Load.
  if (word == "commit") return WaitUntil::Commit;
  if (word == "domcontentloaded") return WaitUntil::DomContentLoaded;
  return WaitUntil::Load;
}

}  // namespace kestrune
