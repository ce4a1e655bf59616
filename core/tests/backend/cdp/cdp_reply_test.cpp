/*
 * Feeds literal JSON replies to the functions that read evaluation, element and node-resolving
 * results, and pins what comes back for well-formed, partial and wrongly typed input. The readers
 * yield either a value or a CoreError, and the text built by exception_message turns up inside the
 * errors of the two evaluation readers. The cases share no state and need no connection, so each
 * can be changed alone.
 */
#include "backend/cdp/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using kestrune::CoreError;
using nlohmann::json;

TEST(CdpReply, ExceptionMessage) {
  struct Case {
    const char* details;
    const char* message;
  };
  // The message is the text, then ": ", then the exception's description if that is a string, else
  // its value if that is one. Empty text drops the colon too, and a wrongly typed field counts as
  // absent, so text 5 with value 7 ends at "Evaluation error". The "(in promise)" row needs the j
  // delimiter because its JSON contains the two characters that close a plain raw string.
  const Case cases[] = {
      {R"({"text":"Uncaught","exception":{"description":"Error: boom\n    at <anonymous>:1:7"}})",
       "Uncaught: Error: boom\n    at <anonymous>:1:7"},
      {R"({"text":"Uncaught","exception":{"type":"string","value":"plain"}})", "Uncaught: plain"},
      {R"({"text":"Uncaught","exception":{"description":3,"value":"v"}})", "Uncaught: v"},
      {R"({"text":"","exception":{"description":"Error: x"}})", "Error: x"},
      {R"j({"text":"Uncaught (in promise)"})j", "Uncaught (in promise)"},
      {R"({"text":5,"exception":{"value":7}})", "Evaluation error"},
      {R"({})", "Evaluation error"},
      {R"("just text")", "Evaluation error"},
      {R"(null)", "Evaluation error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::exception_message(json::parse(c.details)), c.message) << c.details;
  }
}

TEST(CdpReply, EvaluationValue) {
  using V = std::optional<json>;
  // Two layers are checked: value() unwraps success, and the optional inside tells "no value" from
  // a value that is JSON null. An undefined result, a missing result and a non-object result all
  // give the empty optional.
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({"result":{"type":"undefined"}})")).value(), V());
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({"result":{"type":"object","value":null}})")).value(),
            V(json(nullptr)));
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({"result":{"value":{"a":[1]}}})")).value(),
            V(json::parse(R"({"a":[1]})")));
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({})")).value(), V());
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({"result":5})")).value(), V());

  // A thrown exception wins over a result, whatever the type of its details.
  auto thrown = kestrune::read_evaluation_value(
      json::parse(R"({"result":{"value":1},"exceptionDetails":{"text":"Uncaught","exception":{"description":"boom"}}})"));
  EXPECT_EQ(thrown.error(), CoreError::backend("Uncaught: boom"));
  // The key's presence alone makes this a failure; null details hold no text, so the fallback
  // message is used.
  EXPECT_EQ(kestrune::read_evaluation_value(json::parse(R"({"exceptionDetails":null})")).error(),
            CoreError::backend("Evaluation error"));
}

TEST(CdpReply, ElementObjectId) {
  EXPECT_EQ(kestrune::read_element_object_id(json::parse(R"({"result":{"objectId":"1.2.3"}})")).value(), "1.2.3");
  const CoreError not_element = CoreError::protocol("Runtime.evaluate", "JS did not return a DOM element");
  for (const char* reply : {R"({"result":{"type":"number","value":3}})", R"({"result":{"objectId":4}})", R"({})",
                            R"({"result":{"type":"undefined"}})"}) {
    EXPECT_EQ(kestrune::read_element_object_id(json::parse(reply)).error(), not_element) << reply;
  }
  EXPECT_EQ(not_element.text(), "protocol error (Runtime.evaluate): JS did not return a DOM element");
  // The exception is reported even though a usable objectId is present, and as an evaluation
  // error, where read_evaluation_value gives a backend one.
  EXPECT_EQ(kestrune::read_element_object_id(
                json::parse(R"({"result":{"objectId":"x"},"exceptionDetails":{"text":"Uncaught"}})"))
                .error(),
            CoreError::evaluation("Uncaught"));
}

TEST(CdpReply, ResolvedObjectId) {
  EXPECT_EQ(kestrune::read_resolved_object_id(json::parse(R"({"object":{"objectId":"o1","type":"object"}})")).value(),
            "o1");
  for (const char* reply : {R"({})", R"({"object":"o1"})", R"({"object":{"objectId":1}})"}) {
    EXPECT_EQ(kestrune::read_resolved_object_id(json::parse(reply)).error(),
              CoreError::protocol("DOM.resolveNode", "Cannot resolve element"))
        << reply;
  }
}

}  // namespace
