/*
 * Builds the script that sets up the page engine. The script returns window.__zq when it exists,
 * else awaits a start-up already under way, else runs the engine text and keeps its promise for
 * others to await.
 */
#include "backend/engine_startup.hpp"

#include "engine/engine_source.hpp"

namespace kestrune {

std::string engine_startup_source(std::string_view engine_text) {
  std::string s;
  s.reserve(engine_text.size() + 400);
  s += "(async () => {\n";
  s += "      if (window.__zq) return window.__zq;\n";
  s += "      if (window.__zq_promise) return await window.__zq_promise;\n";
  s += "      window.__zq_promise = (async () => {\n";
  s += "        try {\n";
  s += "          ";
  // The text is spliced in as statements of an async function and must set window.__zq itself,
  // because the wrapper returns that property.
  s += engine_text;
  // The line feed also ends a line comment on the engine's last line, which would otherwise
  // swallow the return.
  s += "\n";
  s += "          return window.__zq;\n";
  s += "        } catch (e) {\n";
  s += "          window.__zq_promise = null;\n";
  s += "          throw e;\n";
  s += "        }\n";
  s += "      })();\n";
  s += "      return await window.__zq_promise;\n";
  s += "    })()";
  return s;
}

const std::string& engine_startup_script() {
  // A function-local static is initialised once even when threads race, and the returned reference
  // stays valid until program exit.
  static const std::string source = engine_startup_source(engine_source());
  return source;
}

}  // namespace kestrune
