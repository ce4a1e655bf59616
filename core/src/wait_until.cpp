/*
 * Gives the word for a load state; Load and any value outside the enumerators yield "load".
 */
#include "wait_until.hpp"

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

}  // namespace kestrune
