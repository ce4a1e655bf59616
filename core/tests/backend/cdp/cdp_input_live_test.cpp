// What a live Chromium page sees of keyboard and mouse input.
#include <gtest/gtest.h>

#include "backend/cdp/input.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::LivePage;
using test_support::run;

TEST(CdpInput, LivePageSeesKeysTextAndClicks) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(R"(<!doctype html>
<body style="margin:0">
<input id="field" style="position:absolute;left:0;top:200px;width:300px">
<div id="target" style="position:absolute;left:0;top:0;width:200px;height:100px"></div>
<script>
window.keys = []; window.clicks = []; window.moves = [];
document.addEventListener('keydown', e => keys.push([e.key, e.code, e.keyCode, e.shiftKey]));
target.addEventListener('click', e => clicks.push(['click', e.detail]));
target.addEventListener('dblclick', e => clicks.push(['dblclick', e.detail]));
document.addEventListener('mousemove', e => moves.push([e.clientX, e.clientY]));
</script>)"));
  LivePage live;
  live.go(server.url("/"));
  const CdpPage& page = live.page();

  // Key events go to the focused element, so without this the typed text would not reach the
  // field.
  live.eval("field.focus()");
  ASSERT_TRUE(run(press_key(page, "Shift+A")));
  // The Shift press itself already reports shiftKey as true. Releases are not recorded, since the
  // page listens for keydown only.
  EXPECT_EQ(live.eval("keys"), Json::parse(R"([["Shift","ShiftLeft",16,true],["A","KeyA",65,true]])"));
  EXPECT_EQ(live.eval("field.value"), "A");

  live.eval("field.value = ''");
  for (const char* ch : {"a", "+", "é", "€", "中"}) ASSERT_TRUE(run(press_key(page, ch))) << ch;
  EXPECT_EQ(live.eval("field.value"), "a+é€中");

  // Control+a is the editing shortcut: everything in the field is selected.
  live.eval("keys.length = 0");
  ASSERT_TRUE(run(press_key(page, "Control+a")));
  // The field holds five characters of one UTF-16 unit each, so a full selection runs from 0 to 5.
  EXPECT_EQ(live.eval("[field.selectionStart, field.selectionEnd]"), Json::parse("[0,5]"));
  // The last column is shiftKey, not the Control state, hence false in both rows.
  EXPECT_EQ(live.eval("keys"), Json::parse(R"([["Control","ControlLeft",17,false],["a","KeyA",65,false]])"));

  // Three steps towards (30, 60) give moves at one third, two thirds and the full way. The point
  // lies inside the 200 x 100 target.
  ASSERT_TRUE(run(click_at(page, 30, 60, CdpClickSettings{.steps = 3})));
  // No steps are asked for, so no further move is recorded. The two presses count 1 and 2, and the
  // second also raises dblclick.
  ASSERT_TRUE(run(click_at(page, 30, 60, CdpClickSettings{.click_count = 2})));
  EXPECT_EQ(live.eval("moves"), Json::parse("[[10,20],[20,40],[30,60]]"));
  EXPECT_EQ(live.eval("clicks"), Json::parse(R"([["click",1],["click",1],["click",2],["dblclick",2]])"));
}

}  // namespace KESTRUNE_TEST_FILE
