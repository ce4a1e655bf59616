/*
 * Pins the exact script wrapped around an engine source: it returns an existing window.__zq, joins
 * a start already under way, or runs the source itself. A failed start clears the shared promise
 * so that a later call can try again.
 */
#include "backend/cdp/engine.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CdpEngine, StartupWrapperLines) {
  EXPECT_EQ(kestrune::engine_startup_source("ENGINE;"),
            "(async () => {\n"
            "      if (window.__zq) return window.__zq;\n"
            "      if (window.__zq_promise) return await window.__zq_promise;\n"
            "      window.__zq_promise = (async () => {\n"
            "        try {\n"
            "          ENGINE;\n"
            "          return window.__zq;\n"
            "        } catch (e) {\n"
            "          window.__zq_promise = null;\n"
            "          throw e;\n"
            "        }\n"
            "      })();\n"
            "      return await window.__zq_promise;\n"
            "    })()");
}

}  // namespace
