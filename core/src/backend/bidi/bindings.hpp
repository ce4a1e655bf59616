#pragma once
// Functions of the host program exposed to a Firefox page. Each name is
// defined by a preload script of the page's browsing context (Firefox also
// runs it in the page's frames); a call parks its promise in
// window.__lumo_exposed and logs the call, which the page's event task answers
// in the context that made it.
#include <string>
#include <string_view>

#include "backend/page_input_state.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct BidiPage;

// The page function that defines `name`; the name goes in as a string literal.
std::string bidi_binding_declaration(std::string_view name);

// Keeps the function under `name`, then defines the name in the page's later
// documents and, as far as they allow it, in its current ones. Fails when the
// preload script is refused; the function is then forgotten.
rt::Task<Result<void>> bidi_expose_binding(BidiPage page, std::string name, ExposedFunction function);
// Forgets the function and deletes the name from the page's current documents;
// later documents define it again, and its calls there stay unanswered.
rt::Task<Result<void>> bidi_remove_binding(BidiPage page, std::string name);

}  // namespace kestrune
