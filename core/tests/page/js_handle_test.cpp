// JavaScript and element handles: argument lists, console texts and releases
// on a recording peer; evaluations, properties, content frames and marker
// locators on live Chromium pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/cdp/page.hpp"
#include "page/element_handle.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::run;
using SV = SerializedValue;

SV sv_str(std::string s) { return SV::Str{std::move(s)}; }
SV sv_num(double d) { return SV::Number{d}; }
SV sv_special(SpecialValue v) { return SV::Special{v}; }

// A page on a scripted peer that records what it is sent. Commands get an empty result, except the
// release of the object "fails", which gets an error. The peer must stay declared before the page:
// members are built in declaration order, and the page is made from the peer.
struct HandlePeerPage {
  HandlePeerPage()
      : peer([](const json& cmd) -> json {
          if (cmd["method"] == "Runtime.releaseObject" && cmd["params"]["objectId"] == "fails")
            return {{"error", {{"code", -32000}, {"message", "Cannot find context"}}}};
          return {{"result", json::object()}};
        }),
        page(test_support::core_page(test_support::recording_page(peer))) {}
  // The last argument says the target is not a node; the id is made up by the test and means
  // something only to the peer.
  JSHandle remote(std::string id) const { return JSHandle(JSHandle::Target(RemoteHandle(RemoteHandle::Cdp{std::move(id)})), page, false); }
  // Carries the value itself, with no object on the browser's side.
  JSHandle inline_value(SV v) const { return JSHandle(JSHandle::Target(std::move(v)), page, false); }
  test_support::RecordingCdp peer;
  Page page;
};

TEST(JSHandleRecorded, ArgumentListsShiftHandleReferences) {
  HandlePeerPage p;
  // Builds a new argument for each use, so the expected values come from an untouched one even if
  // the call has moved its own apart.
  auto argument = [] {
    SV::Object object;
    object.entries.push_back(PropertyEntry{"a", SV::Handle{0}});
    object.entries.push_back(PropertyEntry{"b", SV::Array{1, {SV::Handle{1}, sv_str("x")}}});
    return SerializedArgument{SV(std::move(object)), {UtilityHandle::Cdp{"h0"}, UtilityHandle::Cdp{"h1"}}};
  };
  // The handle itself takes slot 0 of the handle list, so the argument's references move up by
  // one, nested ones too: 0 becomes 1, and the 1 inside the array becomes 2. Without the shift "a"
  // would name the handle itself instead of h0.
  auto [values, handles] = p.remote("self").utility_arguments(argument());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], SV(SV::Handle{0}));
  SV::Object shifted;
  shifted.entries.push_back(PropertyEntry{"a", SV::Handle{1}});
  shifted.entries.push_back(PropertyEntry{"b", SV::Array{1, {SV::Handle{2}, sv_str("x")}}});
  EXPECT_EQ(values[1], SV(shifted));
  EXPECT_EQ(handles, (std::vector<UtilityHandle>{UtilityHandle::Cdp{"self"}, UtilityHandle::Cdp{"h0"},
                                                 UtilityHandle::Cdp{"h1"}}));

  // An inline value needs no slot, so the argument's references and its handle list stay as they
  // were.
  auto [inline_values, inline_handles] = p.inline_value(sv_num(7)).utility_arguments(argument());
  EXPECT_EQ(inline_values[0], sv_num(7));
  EXPECT_EQ(inline_values[1], argument().value);
  EXPECT_EQ(inline_handles, argument().handles);
}

TEST(JSHandleRecorded, ConsoleTextOfHandles) {
  HandlePeerPage p;
  SV::Object object;
  object.entries.push_back(PropertyEntry{"b", sv_num(1)});
  object.entries.push_back(PropertyEntry{"a", SV::Array{2, {SV::Bool{true}, sv_special(SpecialValue::Null)}}});
  struct Row {
    std::vector<JSHandle> handles;
    std::string text;
  };
  // Strings stand bare at the top level but quoted inside arrays and objects. Object keys come out
  // sorted, so b, a prints as a, b. Special numbers, undefined, big integers and dates have no
  // text of their own and print as JSHandle@primitive. An empty string still takes its place,
  // which leaves the leading space in " x".
  const Row rows[] = {
      {{p.inline_value(sv_str("hello")), p.inline_value(sv_num(42)), p.remote("o")}, "hello 42 JSHandle@object"},
      {{p.inline_value(SV::Array{1, {sv_num(1), sv_str("a")}})}, R"([1,"a"])"},
      {{p.inline_value(SV(object))}, R"({"a":[true,null],"b":1})"},
      {{p.inline_value(sv_num(1.5)), p.inline_value(SV::Bool{false}), p.inline_value(sv_special(SpecialValue::Null))},
       "1.5 false null"},
      {{p.inline_value(sv_special(SpecialValue::NegZero)), p.inline_value(sv_special(SpecialValue::NaN)),
        p.inline_value(sv_special(SpecialValue::Undefined)), p.inline_value(SV::BigInt{"1"}),
        p.inline_value(SV::Date{"2020-01-01T00:00:00.000Z"})},
       "JSHandle@primitive JSHandle@primitive JSHandle@primitive JSHandle@primitive JSHandle@primitive"},
      {{p.inline_value(sv_str("")), p.inline_value(sv_str("x"))}, " x"},
      {{}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(handles_text(r.handles), r.text);
}

TEST(JSHandleRecorded, DisposeReleasesOnceForAllCopies) {
  HandlePeerPage p;
  JSHandle handle = p.remote("obj-1");
  JSHandle copy = handle;
  // Takes the handles by value, because parameters are kept in the coroutine's frame while both
  // spawned tasks run.
  auto both = [](JSHandle a, JSHandle b) -> rt::Task<std::pair<Result<void>, Result<void>>> {
    auto first = rt::spawn(a.dispose());
    auto second = rt::spawn(b.dispose());
    auto r1 = co_await first.join();
    auto r2 = co_await second.join();
    co_return std::make_pair(r1 ? std::move(*r1) : Result<void>(), r2 ? std::move(*r2) : Result<void>());
  };
  auto [r1, r2] = run(both(handle, copy));
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_TRUE(copy.is_disposed());
  // Copies share one disposed state, so two concurrent disposals send a single release and both
  // report success. The later dispose below succeeds as well and leaves the count at 1.
  EXPECT_EQ(p.peer.commands("Runtime.releaseObject").size(), 1u);
  EXPECT_TRUE(run(handle.dispose()));
  EXPECT_EQ(p.peer.commands("Runtime.releaseObject").size(), 1u);

  // A disposed handle sends nothing.
  auto refused = run(copy.evaluate("h => h", true, JSHandle::undefined_argument()));
  // The refusal is made locally: neither Runtime.callFunctionOn nor Runtime.evaluate reaches the
  // peer.
  EXPECT_EQ(refused.error(), CoreError::target_closed("JSHandle is disposed"));
  EXPECT_EQ(run(copy.get_property("x")).error(), CoreError::target_closed("JSHandle is disposed"));
  EXPECT_TRUE(p.peer.commands("Runtime.callFunctionOn").empty());
  EXPECT_TRUE(p.peer.commands("Runtime.evaluate").empty());

  // An inline value has nothing to release; a failed release leaves the handle usable.
  EXPECT_TRUE(run(p.inline_value(sv_num(1)).dispose()));
  JSHandle failing = p.remote("fails");
  EXPECT_FALSE(run(failing.dispose()));
  EXPECT_FALSE(failing.is_disposed());
  EXPECT_FALSE(run(failing.dispose()));
  // One release for obj-1 and two for "fails" make three. The inline value added none, and the
  // second try shows that a failed release is sent again instead of being taken as done.
  EXPECT_EQ(p.peer.commands("Runtime.releaseObject").size(), 3u);
}

// Serves a page with two levels of iframes, /outer, /mid and /deep, and wraps a live page on it.
// Members are destroyed in reverse order, so the page goes before the browser connection and the
// server goes last.
class HandlesChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    // The routes are set before the page goes to /outer, since loading it fetches the nested
    // frames as well.
    server_.route("/outer", HttpResponse::text("<!doctype html><div id=plain>p</div>"
                                               "<iframe id=f1 name=first src='/mid'></iframe>"));
    server_.route("/mid", HttpResponse::text("<!doctype html><iframe id=f2 src='/deep'></iframe>"));
    server_.route("/deep", HttpResponse::text("<!doctype html><button id=deep>deepest</button>"));
    live_.emplace();
    page_.emplace(test_support::core_page(live_->any_page()));
    live_->go(server_.url("/outer"));
  }
  // A handle to the value of `function`, run in the main frame.
  JSHandle handle_of(const std::string& function) {
    auto result = run(call_utility_evaluate(page_->backend(), std::nullopt, function, {}, {}, true, false));
    if (!result) throw std::runtime_error(result.error().text());
    // The answer is either a plain value, which becomes an inline handle, or a remote object,
    // which also carries whether it is an element.
    if (auto* value = result->get_if<UtilityResult::Value>()) return JSHandle(JSHandle::Target(value->value), *page_, false);
    auto& h = *result->get_if<UtilityResult::Handle>();
    return JSHandle(JSHandle::Target(h.handle), *page_, h.is_element);
  }
  test_support::LoopbackServer server_;
  std::optional<test_support::LivePage> live_;
  std::optional<Page> page_;
};

TEST_F(HandlesChromium, EvaluationsAndProperties) {
  JSHandle list = handle_of("() => ({ items: [10, 'b'], 'q\"\\\\': 'odd', n: null })");
  ASSERT_TRUE(list.remote());
  // Slot 0 of the argument is the list itself. When the call puts its own handle first, this
  // reference becomes slot 1, and h === other holds only if the shift was right.
  SerializedArgument arg{SV::Array{1, {SV::Handle{0}}}, {list.remote()->to_utility_handle()}};
  // The argument's handle reference still names the handle it was given.
  EXPECT_EQ(run(list.evaluate("(h, [other]) => h === other", true, std::move(arg))).value(), SV(SV::Bool{true}));
  EXPECT_EQ(run(list.evaluate("h => h.items.length", true, JSHandle::undefined_argument())).value(), sv_num(2));

  // A primitive comes back inline even when a handle was asked for, so there is nothing remote
  // behind it.
  auto number = run(list.evaluate_handle("h => h.items[0]", true, JSHandle::undefined_argument()));
  ASSERT_TRUE(number) << number.error().text();
  EXPECT_FALSE(number->remote());
  EXPECT_EQ(handles_text(std::vector<JSHandle>{*number}), "10");

  auto items = run(list.get_property("items"));
  ASSERT_TRUE(items && items->remote());
  auto length = run(items->get_property("length"));
  ASSERT_TRUE(length);
  // std::get throws if the target is a remote handle, so this also checks that the length came
  // back inline.
  EXPECT_EQ(std::get<SV>(length->target()), sv_num(2));
  auto odd = run(list.get_property("q\"\\"));
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(std::get<SV>(odd->target()), sv_str("odd"));

  auto properties = run(items->get_properties());
  ASSERT_TRUE(properties);
  // Two entries for [10, 'b']: the index properties are listed and the array's length is not.
  ASSERT_EQ(properties->size(), 2u);
  EXPECT_EQ((*properties)[0].first, "0");
  EXPECT_EQ(std::get<SV>((*properties)[1].second.target()), sv_str("b"));
  // A null value gives an empty list, not an error.
  auto none = run(handle_of("() => null").get_properties());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Released objects are gone for later calls.
  ASSERT_TRUE(run(items->dispose()));
  // A copy of items would share its disposed state and be refused before anything is sent. A
  // handle built from the bare target puts the call to the browser, which no longer knows the
  // object.
  EXPECT_FALSE(run(JSHandle(items->target(), *page_, false).evaluate("h => 1", true, JSHandle::undefined_argument())));
}

TEST_F(HandlesChromium, ElementsFramesAndMarkerLocators) {
  JSHandle iframe = handle_of("() => document.getElementById('f1')");
  auto element = element_from_remote(iframe);
  ASSERT_TRUE(element);
  // The element keeps the handle's disposed flag instead of starting one of its own.
  EXPECT_EQ(element->disposed_flag(), iframe.disposed_flag());
  // The number is inline and the empty object is remote but no node, so neither becomes an
  // element. A text node does: being a node is enough.
  EXPECT_FALSE(element_from_remote(handle_of("() => 5")));
  EXPECT_FALSE(element_from_remote(handle_of("() => ({})")));
  auto text_node = element_from_remote(handle_of("() => document.getElementById('plain').firstChild"));
  EXPECT_TRUE(text_node);

  auto frame = run(element->content_frame());
  ASSERT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().text());
  EXPECT_FALSE((*frame)->is_main_frame());
  auto div = element_from_remote(handle_of("() => document.getElementById('plain')"));
  ASSERT_TRUE(div);
  auto no_frame = run(div->content_frame());
  // An element that is no iframe gives a successful answer with no frame in it.
  ASSERT_TRUE(no_frame);
  EXPECT_FALSE(*no_frame);

  // An element two frames down: its marker locator lives in its own frame.
  Locator deep = FrameLocator("#f1", page_->main_frame().value()).locator("#f2 >> internal:control=enter-frame >> #deep");
  auto button = run(deep.element_handle());
  ASSERT_TRUE(button) << button.error().text();
  // Reports how many elements the marker locator finds, then the element's text and its marker
  // attribute. While with_locator runs, the element carries a data-zq-eh attribute that the
  // locator selects by. A std::function lets the same action be handed over several times.
  std::function<rt::Task<Result<std::string>>(Locator)> read = [](Locator l) -> rt::Task<Result<std::string>> {
    auto count = co_await l.count();
    if (!count) co_return std::unexpected(std::move(count.error()));
    auto text = co_await l.eval_on_element_now("return el.textContent + ' ' + el.getAttribute('data-zq-eh');");
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return std::to_string(*count) + " " + (*text ? (*text)->dump() : "none");
  };
  auto once = run(button->with_locator(read));
  ASSERT_TRUE(once) << once.error().text();
  // The count 1 shows that the marker picks out a single element. The quote mark comes from
  // dump(), which writes the text as a JSON string.
  EXPECT_TRUE(once->starts_with("1 \"deepest zqeh")) << *once;
  // Two markings at once: each action finds the element, each removal only its own id.
  auto twice = [](ElementHandle h, std::function<rt::Task<Result<std::string>>(Locator)> f)
      -> rt::Task<std::pair<Result<std::string>, Result<std::string>>> {
    // Both markings may be on the element at the same time, so an id must be added to and taken
    // from the attribute without disturbing the other one.
    auto a = rt::spawn(h.with_locator(f));
    auto b = rt::spawn(h.with_locator(f));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::make_pair(ra ? std::move(*ra) : Result<std::string>(std::unexpected(CoreError::backend("join"))),
                             rb ? std::move(*rb) : Result<std::string>(std::unexpected(CoreError::backend("join"))));
  };
  auto [a, b] = run(twice(*button, read));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(a->starts_with("1 ")) << *a;
  EXPECT_TRUE(b->starts_with("1 ")) << *b;
  auto left = run(button->handle().evaluate("e => e.hasAttribute('data-zq-eh')", true, JSHandle::undefined_argument()));
  // Once the last id is removed the attribute itself goes, so the page is left without a trace of
  // the marking.
  EXPECT_EQ(left.value(), SV(SV::Bool{false}));

  ASSERT_TRUE(run(button->dispose()));
  auto refused = run(button->with_locator(read));
  // A disposed element refuses before the action is run.
  EXPECT_EQ(refused.error(), CoreError::target_closed("JSHandle is disposed"));
}

}  // namespace
