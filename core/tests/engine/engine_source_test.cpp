/*
 * Checks the text of the scripts meant for pages without running them. Each has to open as a
 * function expression and end with its own call, so that it can stand wherever one expression is
 * allowed, and has to contain certain names. The tests share no state and can run in any order.
 */
#include "engine/engine_source.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(EngineSource, IsOneGuardedExpression) {
  const std::string_view source = kestrune::engine_source();
  // The guard has to be the very first statement: a second run in the same window then returns
  // before it builds anything.
  EXPECT_TRUE(source.starts_with("(function(){if(window.__zq)return;")) << source.substr(0, 60);
  EXPECT_TRUE(source.ends_with("})()")) << source.substr(source.size() - 40);
  // One expression: it must be usable inside "function(){ return (...); }".
  EXPECT_EQ(source.find('\0'), std::string_view::npos);
  EXPECT_EQ(source.find("\n//"), std::string_view::npos);
  for (const char* name : {"newUtilityScript", "selOne", "selCount", "normalizeSelector"}) {
    EXPECT_NE(source.find(name), std::string_view::npos) << name;
  }
}

TEST(EngineSource, AccessibilityScriptIsOneExpression) {
  const std::string_view source = kestrune::accessibility_script();
  EXPECT_TRUE(source.starts_with("(function(){")) << source.substr(0, 60);
  EXPECT_TRUE(source.ends_with("})()"));
  EXPECT_NE(source.find("__axSupport"), std::string_view::npos);
  EXPECT_NE(source.find("data-zqref"), std::string_view::npos);
}

TEST(EngineSource, ScriptsBesideTheEngineAreGuardedExpressions) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view guard;
  };
  const Case cases[] = {
      {"highlight support", kestrune::highlight_support_script(), "__recorderSupport"},
      {"picker", kestrune::picker_script(), "__zqPicker"},
      {"recorder", kestrune::recorder_script(), "__zqRecorder"},
      {"tool helpers", kestrune::tool_helper_script(), "__mcpSupport"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.source.starts_with("(function(){")) << c.name;
    EXPECT_TRUE(c.source.ends_with("})()")) << c.name;
    EXPECT_EQ(c.source.find("\n//"), std::string_view::npos) << c.name;
    // The guard's name may stand anywhere here, whereas the engine's guard is checked as part of
    // its opening text.
    EXPECT_NE(c.source.find(c.guard), std::string_view::npos) << c.name;
  }
}

}  // namespace
