// The core page's mouse, keyboard, queries, init scripts, exposed functions
// and locator handlers on a live Chromium page, checked by the page's own log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/keyboard.hpp"
#include "page/locator.hpp"
#include "page/locator_handler.hpp"
#include "page/mouse.hpp"
#include "page/touchscreen.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::LoopbackServer;
using test_support::run;
using Strings = std::vector<std::string>;

constexpr const char* kLogPage = R"(<!doctype html><body style="margin:0;height:1500px">
<input id=i style="position:absolute;left:300px;top:300px;width:100px;height:20px">
<script>
window.log = [];
for (const t of ['mousemove', 'mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu'])
  document.addEventListener(t, e => log.push(t + ':' + e.clientX + ',' + e.clientY + ':' + e.button + ':' + e.detail));
document.addEventListener('wheel', e => log.push('wheel:' + e.clientX + ',' + e.clientY + ':' + e.deltaX + ',' + e.deltaY));
for (const t of ['keydown', 'keyup']) document.addEventListener(t, e => log.push(t + ':' + e.key));
</script>)";

class PageInputLive : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/log", HttpResponse::text(kLogPage));
    server_.route("/list", HttpResponse::text("<ul><li>One</li><li>Two</li><li>Three</li></ul><p>Four</p>"));
    live_.emplace();
    page_.emplace(test_support::core_page(live_->any_page()));
  }

  const Page& page() const { return *page_; }
  void open(const std::string& path) { live_->go(server_.url(path)); }
  json eval(const std::string& expression) { return live_->eval(expression); }
  // The page's log entries of the given kinds, once there are `count` of them.
  Strings log(std::size_t count, const Strings& kinds) {
    Strings out;
    test_support::wait_until([&] {
      out.clear();
      for (const auto& e : eval("window.log")) {
        const auto s = e.get<std::string>();
        for (const auto& k : kinds)
          if (s.starts_with(k + ":")) out.push_back(s);
      }
      return out.size() >= count;
    });
    return out;
  }
  void clear_log() { eval("window.log = []; 0"); }

  LoopbackServer server_;
  std::optional<LivePage> live_;
  std::optional<Page> page_;
};

TEST_F(PageInputLive, MouseMovesPressesClicksAndWheel) {
  open("/log");
  const Mouse mouse(page());
  EXPECT_EQ(page().mouse_position().x, 0);
  EXPECT_EQ(page().mouse_position().y, 0);

  // One step, then four eased steps: fractions 0, 0.15625, 0.5, 0.84375, 1.
  ASSERT_TRUE(run(mouse.move_to(20, 20)));
  ASSERT_TRUE(run(mouse.move_to(84, 148, 4u)));
  auto moves = log(5, {"mousemove"});
  moves.erase(std::unique(moves.begin(), moves.end()), moves.end());
  EXPECT_EQ(moves, (Strings{"mousemove:20,20:0:0", "mousemove:30,40:0:0", "mousemove:52,84:0:0",
                            "mousemove:74,128:0:0", "mousemove:84,148:0:0"}));
  EXPECT_EQ(page().mouse_position().x, 84);
  EXPECT_EQ(page().mouse_position().y, 148);

  // Down and up at the remembered position.
  clear_log();
  ASSERT_TRUE(run(mouse.down()));
  ASSERT_TRUE(run(mouse.up()));
  EXPECT_EQ(log(3, {"mousedown", "mouseup", "click"}),
            (Strings{"mousedown:84,148:0:1", "mouseup:84,148:0:1", "click:84,148:0:1"}));

  // A double click, with and without a delay between the clicks: the page
  // sees the second press as the second click.
  for (std::optional<std::uint64_t> delay : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(10)}) {
    clear_log();
    ASSERT_TRUE(run(mouse.dblclick(30, 30, std::nullopt, delay)));
    EXPECT_EQ(log(7, {"mousedown", "mouseup", "click", "dblclick"}),
              (Strings{"mousedown:30,30:0:1", "mouseup:30,30:0:1", "click:30,30:0:1", "mousedown:30,30:0:2",
                       "mouseup:30,30:0:2", "click:30,30:0:2", "dblclick:30,30:0:2"}));
  }

  // A right click with a delay: move, press, pause, release.
  clear_log();
  ASSERT_TRUE(run(mouse.click(40, 50, std::string("right"), std::nullopt, 0u)));
  EXPECT_EQ(log(4, {"mousemove", "mousedown", "mouseup", "contextmenu"}),
            (Strings{"mousemove:40,50:0:0", "mousedown:40,50:2:1", "contextmenu:40,50:2:0", "mouseup:40,50:2:1"}));
  // A delayed click with a count counts up; click count 0 only moves.
  clear_log();
  ASSERT_TRUE(run(mouse.click(45, 55, std::nullopt, 3u, 0u)));
  EXPECT_EQ(log(3, {"click"}), (Strings{"click:45,55:0:1", "click:45,55:0:2", "click:45,55:0:3"}));
  clear_log();
  ASSERT_TRUE(run(mouse.click(46, 56, std::nullopt, 0u, 0u)));
  EXPECT_EQ(log(1, {"mousemove"}), (Strings{"mousemove:46,56:0:0"}));
  EXPECT_EQ(log(0, {"mousedown"}), Strings{});
  // Without a delay: the backend's click with the count.
  clear_log();
  ASSERT_TRUE(run(mouse.click(60, 70, std::nullopt, 2u)));
  EXPECT_EQ(log(1, {"dblclick"}), (Strings{"dblclick:60,70:0:2"}));
  EXPECT_EQ(page().mouse_position().x, 60);
  ASSERT_TRUE(run(page().click_at(5, 7)));
  EXPECT_EQ(page().mouse_position().x, 5);
  EXPECT_EQ(page().mouse_position().y, 7);
  clear_log();
  ASSERT_TRUE(run(mouse.down()));
  EXPECT_EQ(log(1, {"mousedown"}), (Strings{"mousedown:5,7:0:1"}));
  ASSERT_TRUE(run(mouse.up()));

  // The wheel goes where the pointer is and leaves the position alone.
  clear_log();
  ASSERT_TRUE(run(mouse.wheel(0, 120)));
  EXPECT_EQ(log(1, {"wheel"}), (Strings{"wheel:5,7:0,120"}));
  EXPECT_EQ(page().mouse_position().x, 5);
  EXPECT_EQ(page().mouse_position().y, 7);
}

TEST_F(PageInputLive, KeyboardTypesPressesAndInserts) {
  open("/log");
  const Keyboard keyboard(page());
  eval("document.getElementById('i').focus(); 0");
  auto value = [&] { return eval("document.getElementById('i').value").get<std::string>(); };

  // "+" is a key of its own, typed with and without a delay and pressed alone.
  ASSERT_TRUE(run(keyboard.type_text("1+1")));
  ASSERT_TRUE(run(keyboard.type_text("é+", 5u)));
  ASSERT_TRUE(run(keyboard.press("+", 0u)));
  EXPECT_EQ(value(), "1+1é++");
  clear_log();
  ASSERT_TRUE(run(keyboard.insert_text("xyz")));
  EXPECT_EQ(value(), "1+1é++xyz");
  EXPECT_EQ(eval("window.log"), json::array());  // no key events

  // A combination with a delay is pressed at once: everything is selected,
  // and Backspace clears it.
  ASSERT_TRUE(run(keyboard.press("Control+a", 100u)));
  ASSERT_TRUE(run(keyboard.press("Backspace")));
  EXPECT_EQ(value(), "");

  // Named keys: {Enter} is a key, {{ a brace; without the flag the braces are text.
  clear_log();
  ASSERT_TRUE(run(keyboard.type_text("a{Enter}{{b", std::nullopt, true)));
  EXPECT_EQ(value(), "a{b");
  EXPECT_EQ(log(4, {"keydown"}), (Strings{"keydown:a", "keydown:Enter", "keydown:{", "keydown:b"}));
  ASSERT_TRUE(run(keyboard.type_text("{x}")));
  EXPECT_EQ(value(), "a{b{x}");

  // Down and up separately; a single key with a delay goes down, then up.
  clear_log();
  ASSERT_TRUE(run(keyboard.down("Shift")));
  ASSERT_TRUE(run(keyboard.up("Shift")));
  ASSERT_TRUE(run(keyboard.press("z", 10u)));
  EXPECT_EQ(log(4, {"keydown", "keyup"}), (Strings{"keydown:Shift", "keyup:Shift", "keydown:z", "keyup:z"}));
  EXPECT_EQ(value(), "a{b{x}z");
}

TEST_F(PageInputLive, QuerySelectorsAnswerElementHandles) {
  open("/list");
  auto text_of = [&](const ElementHandle& h) {
    auto v = run(h.element().cdp()->call_function_value("function() { return this.textContent; }"));
    return v && *v ? (*v)->get<std::string>() : std::string("?");
  };
  auto all = run(page().query_selector_all("li"));
  ASSERT_TRUE(all) << all.error().text();
  Strings texts;
  for (const auto& h : *all) {
    texts.push_back(text_of(h));
    EXPECT_TRUE(h.page() == page());
  }
  EXPECT_EQ(texts, (Strings{"One", "Two", "Three"}));
  EXPECT_EQ(eval("document.querySelectorAll('[data-zq-sel]').length"), 0);

  auto none = run(page().query_selector_all("section"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // The first match, engine selectors included.
  for (const auto& [selector, text] : std::vector<std::pair<std::string, std::string>>{
           {"li", "One"}, {"text=Two", "Two"}, {"css=ul >> li >> nth=2", "Three"}, {"p", "Four"}}) {
    SCOPED_TRACE(selector);
    auto one = run(page().query_selector(selector));
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ(text_of(**one), text);
    EXPECT_FALSE((*one)->is_disposed());
  }
  auto missing = run(page().query_selector("section"));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(eval("document.querySelectorAll('[data-zq-sel]').length"), 0);
}

TEST_F(PageInputLive, InitScriptsExposedFunctionsAndLocatorHandlers) {
  const test_support::ScratchDir scratch;
  const auto path = scratch.dir() / "init.js";
  std::ofstream(path) << "window.fromFile = 'file';";
  auto from_file = run(page().add_init_script({InitScriptSource::Path{path}}, std::nullopt));
  ASSERT_TRUE(from_file) << from_file.error().text();
  auto from_function =
      run(page().add_init_script({InitScriptSource::Function{"a => { window.fromFn = a.x; }"}}, json{{"x", "it's"}}));
  ASSERT_TRUE(from_function) << from_function.error().text();
  open("/list");
  EXPECT_EQ(eval("[window.fromFile, window.fromFn]"), (json{"file", "it's"}));
  // Disposed: the next document runs only the other one.
  ASSERT_TRUE(run(from_file->dispose()));
  open("/log");
  EXPECT_EQ(eval("[window.fromFile === undefined, window.fromFn]"), (json{true, "it's"}));

  ExposedFunction add = [](std::vector<json> args) -> rt::Task<BindingAnswer> {
    co_return json(args.at(0).get<int>() + args.at(1).get<int>());
  };
  ASSERT_TRUE(run(page().expose_function("add", std::move(add))));
  EXPECT_EQ(eval("window.add(2, 3)"), 5);

  auto main = page().main_frame();
  ASSERT_TRUE(main) << main.error().text();
  LocatorHandlerFn noop = [](const Locator&) -> rt::Task<void> { co_return; };
  ASSERT_TRUE(page().add_locator_handler(main->locator("#overlay"), noop, std::nullopt, false));
  ASSERT_TRUE(page().add_locator_handler(main->locator("#skipped"), noop, 0u, false));
  ASSERT_TRUE(page().add_locator_handler(main->locator("#twice"), noop, 2u, true));
  // Neither a child frame nor another page's main frame is accepted.
  const Frame child(page(), std::make_shared<const std::string>("not-the-main-frame"));
  const Page other = test_support::core_page(AnyPage(AnyPage::CdpPipe{live_->new_page()}));
  const Frame other_main(other, main->shared_frame_id());
  for (const Frame* frame : {&child, &other_main}) {
    auto refused = page().add_locator_handler(frame->locator("#x"), noop, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "protocol error (addLocatorHandler): Locator must belong to the main frame of this page");
  }
  std::lock_guard lk(page().state().locator_handlers_mutex);
  const auto& handlers = page().state().locator_handlers;
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]->id, 1u);
  EXPECT_EQ(handlers[0]->selector, "#overlay");
  EXPECT_EQ(handlers[0]->times, std::nullopt);
  EXPECT_FALSE(handlers[0]->no_wait_after);
  EXPECT_EQ(handlers[1]->id, 2u);
  EXPECT_EQ(handlers[1]->selector, "#twice");
  EXPECT_EQ(handlers[1]->times, 2u);
  EXPECT_TRUE(handlers[1]->no_wait_after);
}

TEST_F(PageInputLive, TouchscreenTapIsTheBrowsersTouchInput) {
  open("/log");
  constexpr const char* kTouchLog =
      "for (const t of ['touchstart', 'touchend', 'pointerdown', 'pointerup']) "
      "document.addEventListener(t, e => { const p = e.changedTouches ? e.changedTouches[0] : e; "
      "log.push(t + ':' + e.target.id + ':' + p.clientX + ',' + p.clientY + ':' + (e.pointerType ?? 'touch')); }); 0";
  eval(kTouchLog);
  // A page that took the touch constructors away still gets the browser's touch.
  eval("delete window.Touch; window.Touch = undefined; window.TouchEvent = undefined; 0");
  const Touchscreen touchscreen(page());
  ASSERT_TRUE(run(touchscreen.tap(310, 305)));
  // The finger's own events, then the mouse events a touch stands in for, all at the point.
  EXPECT_EQ(log(5, {"pointerdown", "touchstart", "pointerup", "touchend", "click"}),
            (Strings{"pointerdown:i:310,305:touch", "touchstart:i:310,305:touch", "pointerup:i:310,305:touch",
                     "touchend:i:310,305:touch", "click:310,305:0:1"}));
  EXPECT_EQ(log(2, {"mousedown", "mouseup"}), (Strings{"mousedown:310,305:0:1", "mouseup:310,305:0:1"}));
  // A point the browser cannot be given fails, and nothing reaches the page.
  clear_log();
  EXPECT_FALSE(run(touchscreen.tap(std::nan(""), 10)));
  EXPECT_EQ(eval("window.log.length").get<int>(), 0);
}

}  // namespace
