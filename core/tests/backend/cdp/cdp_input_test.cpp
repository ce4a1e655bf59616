// Keyboard and mouse input on CDP pages: the events that go over the wire to a
// recording fake browser.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/cdp/input.hpp"
#include "backend/cdp/pipe.hpp"
#include "support/fake_peer.hpp"
#include "util/process.hpp"

using namespace kestrune;

// Blocks until the task is done. A task that breaks down is thrown as an exception, while an error
// in the task's own result is handed back for the test to check. A void task has nothing to
// return, so that branch is compiled out.
template <class T>
T run_task(rt::Task<T> task) {
  auto joined = rt::block_on(std::move(task));
  if (!joined) throw std::runtime_error("task failed: " + joined.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

namespace {

// A page on the fake browser that answers every command with an empty result
// and logs what it read.
struct RecordedPage {
  // Members are destroyed in reverse order, so the directory, declared first, goes last. The
  // profile and the log inside it stay in place while the child record and the page are torn down.
  TempDir dir;
  std::optional<CdpPage> page;
  ChildProcessRecord child;
  std::string log;

  RecordedPage() {
    dir = std::move(*TempDir::create("kestrune-test-"));
    log = (dir.path() / "log").native();
    const Json steps = Json::array({Json{{"echo", true}}});
    // The fake browser is started in place of a real one, through the same pipe launch. Its log
    // path is passed on the command line, and commands() reads that file back.
    auto launched = run_task(CdpPipeTransport::launch(
        test_support::fake_peer_path(), (dir.path() / "profile").native(),
        {test_support::fake_script_arg(steps), "--fake-log=" + log}));
    if (!launched) throw std::runtime_error(launched.error().text());
    child = std::move(launched->second);
    // The page is built directly on the launched transport, without attaching to a target first,
    // so no setup commands come before those of the test. S1 is the session id that commands()
    // expects in each message.
    auto p = CdpPage::create(CdpPage::Init{.transport = CdpTransport(std::move(launched->first)),
                                           .target_id = "T1",
                                           .session_id = "S1"});
    if (!p) throw std::runtime_error(p.error().text());
    page.emplace(std::move(*p));
  }

  // Method and params of every command read so far, in order.
  std::vector<Json> commands() const {
    // The file is opened afresh on each call, so a call sees all that has been logged up to then.
    std::ifstream in(log, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<Json> out;
    std::string text = all.str();
    std::size_t start = 0;
    // Each message ends in a NUL. For "A\0B\0" the cuts are 0 to 1 and 2 to 3, and the search from
    // 4 finds nothing and ends the loop. A tail without its NUL is left out and never parsed.
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      Json m = Json::parse(text.substr(start, nul - start));
      EXPECT_EQ(m.value("sessionId", ""), "S1");
      // Keeps only method and params, so the expected lists need not know the message ids.
      out.push_back(Json{{"method", m["method"]}, {"params", m["params"]}});
    }
    return out;
  }
};

Json key(const char* params) { return Json{{"method", "Input.dispatchKeyEvent"}, {"params", Json::parse(params)}}; }
Json mouse(const char* params) {
  return Json{{"method", "Input.dispatchMouseEvent"}, {"params", Json::parse(params)}};
}

}  // namespace

TEST(CdpKeyboard, KeyTextsOnTheWire) {
  struct Case {
    const char* text;
    std::vector<Json> events;
  };
  // Modifiers are a bit mask: Control is 2 and Shift is 8, so both held give 10. A modifier's own
  // events carry its bit, even its keyUp, and modifiers are released in reverse order. Keys that
  // produce text go down as keyDown with a text field, while Shift, Control and F5 use rawKeyDown.
  // With Control held, "a" has no text, as it is a shortcut and must not type. A lone "+" is a key
  // and not a separator, and without a modifier the keyUp has no modifiers field.
  const Case cases[] = {
      {"Shift+A",
       {key(R"({"type":"rawKeyDown","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"})"),
        key(R"({"type":"keyDown","key":"A","windowsVirtualKeyCode":65,"modifiers":8,"code":"KeyA","text":"A"})"),
        key(R"({"type":"keyUp","key":"A","windowsVirtualKeyCode":65,"modifiers":8,"code":"KeyA"})"),
        key(R"({"type":"keyUp","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"})")}},
      {"Control+Shift+a",
       {key(R"({"type":"rawKeyDown","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"})"),
        key(R"({"type":"rawKeyDown","key":"Shift","windowsVirtualKeyCode":16,"modifiers":10,"code":"ShiftLeft"})"),
        key(R"({"type":"keyDown","key":"a","windowsVirtualKeyCode":65,"modifiers":10,"code":"KeyA"})"),
        key(R"({"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"modifiers":10,"code":"KeyA"})"),
        key(R"({"type":"keyUp","key":"Shift","windowsVirtualKeyCode":16,"modifiers":10,"code":"ShiftLeft"})"),
        key(R"({"type":"keyUp","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"})")}},
      {"ControlOrMeta+a",
       {key(R"({"type":"rawKeyDown","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"})"),
        key(R"({"type":"keyDown","key":"a","windowsVirtualKeyCode":65,"modifiers":2,"code":"KeyA"})"),
        key(R"({"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"modifiers":2,"code":"KeyA"})"),
        key(R"({"type":"keyUp","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"})")}},
      {"+",
       {key(R"({"type":"keyDown","key":"+","windowsVirtualKeyCode":0,"modifiers":0,"text":"+"})"),
        key(R"({"type":"keyUp","key":"+","windowsVirtualKeyCode":0})")}},
      {"F5",
       {key(R"({"type":"rawKeyDown","key":"F5","windowsVirtualKeyCode":116,"modifiers":0})"),
        key(R"({"type":"keyUp","key":"F5","windowsVirtualKeyCode":116})")}},
  };
  for (const auto& c : cases) {
    // A new page and log for each case, so the commands of one case do not show up in the next.
    RecordedPage rec;
    ASSERT_TRUE(run_task(press_key(*rec.page, c.text))) << c.text;
    EXPECT_EQ(rec.commands(), c.events) << c.text;
  }
}

TEST(CdpMouse, ClicksOnTheWire) {
  RecordedPage rec;
  const CdpPage& page = *rec.page;
  // The low-level click sends just press and release, with no modifiers field; click_at below
  // includes that field even when it is 0.
  ASSERT_TRUE(run_task(click(page, "right", 5, 6, 1)));
  // The pointer stands on the target: no move before a quick click.
  ASSERT_TRUE(run_task(click_at(page, 5.2, 6.3, CdpClickSettings{})));
  // Steps are fractions of the target measured from (0, 0), not from the previous click at (5.2,
  // 6.3): x goes 30/3 = 10, then 20, then 30. A double click is two press and release pairs
  // counted 1 and 2. Shift, 8, is carried by the moves as well as the clicks.
  ASSERT_TRUE(run_task(click_at(page, 30, 60, CdpClickSettings{.click_count = 2, .modifiers = 8, .steps = 3})));
  EXPECT_EQ(rec.commands(),
            (std::vector<Json>{
                mouse(R"({"type":"mousePressed","x":5.0,"y":6.0,"button":"right","clickCount":1})"),
                mouse(R"({"type":"mouseReleased","x":5.0,"y":6.0,"button":"right","clickCount":1})"),
                mouse(R"({"type":"mousePressed","x":5.2,"y":6.3,"button":"left","clickCount":1,"modifiers":0})"),
                mouse(R"({"type":"mouseReleased","x":5.2,"y":6.3,"button":"left","clickCount":1,"modifiers":0})"),
                mouse(R"({"type":"mouseMoved","x":10.0,"y":20.0,"modifiers":8})"),
                mouse(R"({"type":"mouseMoved","x":20.0,"y":40.0,"modifiers":8})"),
                mouse(R"({"type":"mouseMoved","x":30.0,"y":60.0,"modifiers":8})"),
                mouse(R"({"type":"mousePressed","x":30.0,"y":60.0,"button":"left","clickCount":1,"modifiers":8})"),
                mouse(R"({"type":"mouseReleased","x":30.0,"y":60.0,"button":"left","clickCount":1,"modifiers":8})"),
                mouse(R"({"type":"mousePressed","x":30.0,"y":60.0,"button":"left","clickCount":2,"modifiers":8})"),
                mouse(R"({"type":"mouseReleased","x":30.0,"y":60.0,"button":"left","clickCount":2,"modifiers":8})"),
            }));
}

