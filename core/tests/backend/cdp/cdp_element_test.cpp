/*
 * Checks how an element handle becomes CDP commands, whether it starts from a DOM node id or from
 * a JavaScript object id. A recording peer answers through a lambda, and each test then reads the
 * logged commands to see what was sent. A node id has to be resolved to an object id before a
 * function can be called on it, while an object id goes straight to Runtime.callFunctionOn. The
 * session id is part of a command only when the shared optional holds one.
 */
#include "backend/cdp/element.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"

#include "support/recording_cdp.hpp"

namespace {

using kestrune::CdpElement;
using kestrune::CoreError;
using nlohmann::json;
namespace rt = kestrune::rt;

using test_support::run;

std::shared_ptr<const std::optional<std::string>> session(std::string id) {
  return std::make_shared<const std::optional<std::string>>(std::move(id));
}

TEST(CdpElement, NodeIdResolvedOnceForAllCopies) {
  int resolves = 0;
  test_support::RecordingCdp peer([&](const json& cmd) -> json {
    if (cmd["method"] == "DOM.resolveNode") {
      // The first answer carries no object id: nothing is kept, the next call asks again.
      if (++resolves == 1) return {{"result", {{"object", {{"type", "object"}}}}}};
      return {{"result", {{"object", {{"objectId", "obj-7"}}}}}};
    }
    return {{"result", {{"result", {{"type", "undefined"}}}}}};
  });
  auto element = CdpElement::from_node_id(peer.transport(), session("S"), 7);
  // Copied before anything is resolved, so a hit on the copy later proves that copies share one
  // cached id instead of each holding its own.
  auto copy = element;

  EXPECT_EQ(run(element.object_id()).error(), CoreError::protocol("DOM.resolveNode", "Cannot resolve element"));
  EXPECT_EQ(*run(element.object_id()).value(), "obj-7");
  EXPECT_EQ(*run(copy.object_id()).value(), "obj-7");
  EXPECT_TRUE(run(copy.call_function("function(){}")).has_value());
  EXPECT_EQ(run(copy.remote_handle()).value(), kestrune::RemoteHandle(kestrune::RemoteHandle::Cdp{"obj-7"}));

  auto commands = peer.commands();
  // Five calls give three commands: the failed resolve, the successful one and a single function
  // call. The second object_id() and remote_handle() are answered from the kept id.
  ASSERT_EQ(commands.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(commands[i]["method"], "DOM.resolveNode");
    EXPECT_EQ(commands[i]["params"], (json{{"nodeId", 7}}));
    EXPECT_EQ(commands[i]["sessionId"], "S");
  }
  EXPECT_EQ(commands[2]["params"], (json{{"functionDeclaration", "function(){}"}, {"objectId", "obj-7"}}));
}

TEST(CdpElement, CallsOnAnEvaluatedElement) {
  test_support::RecordingCdp peer([](const json& cmd) -> json {
    const std::string decl = cmd["params"]["functionDeclaration"];
    if (decl == "throws") {
      return {{"result",
               {{"result", {{"type", "object"}}},
                {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: boom"}}}}}}}};
    }
    // An error at the top of the reply stays a protocol error. An exception thrown by the script
    // arrives inside a successful result and becomes an evaluation error.
    if (decl == "gone") return {{"error", {{"code", -32000}, {"message", "Cannot find context with specified id"}}}};
    if (decl == "three") return {{"result", {{"result", {{"type", "number"}, {"value", 3}}}}}};
    return {{"result", {{"result", {{"type", "undefined"}}}}}};
  });
  auto element = CdpElement::from_object_id(peer.transport(), std::make_shared<const std::optional<std::string>>(),
                                            "obj-1");

  EXPECT_EQ(run(element.call_function_value("three")).value(), std::optional<json>(3));
  // The reply for undefined has no "value" field, which gives an empty optional and not a JSON
  // null.
  EXPECT_EQ(run(element.call_function_value("undefined")).value(), std::optional<json>());
  EXPECT_EQ(run(element.call_function("throws")).error(), CoreError::evaluation("Uncaught: Error: boom"));
  EXPECT_EQ(run(element.call_function_value("throws")).error(), CoreError::evaluation("Uncaught: Error: boom"));
  EXPECT_TRUE(run(element.call_function("gone")).error().is<CoreError::Protocol>());

  auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 5u);
  for (const auto& c : commands) {
    EXPECT_EQ(c["method"], "Runtime.callFunctionOn");
    EXPECT_FALSE(c.contains("sessionId"));
    EXPECT_EQ(c["params"]["objectId"], "obj-1");
  }
  EXPECT_EQ(commands[0]["params"],
            (json{{"awaitPromise", true}, {"functionDeclaration", "three"}, {"objectId", "obj-1"}, {"returnByValue", true}}));
  // Only call_function_value asks for awaitPromise and returnByValue; the plain call sends
  // neither.
  EXPECT_EQ(commands[2]["params"], (json{{"functionDeclaration", "throws"}, {"objectId", "obj-1"}}));
}

}  // namespace
