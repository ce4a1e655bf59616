// Dialogs and file choosers of Firefox pages through the core page: waits
// receive them and their answers reach the page, unheard dialogs get their
// default answer, and file choosers of the page and of an iframe take files,
// against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "page/file_chooser_element.hpp"
#include "support/firefox_browser.hpp"
#include "support/handler_events.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;
using test_support::arm_event_wait;

using test_support::describe;
using test_support::event_of;


// Gives each test a page with one file input at its top left and a second inside an iframe. The
// positions are fixed in pixels because the tests click by coordinates.
class FirefoxDialogs : public test_support::FirefoxBrowserSuite {
 protected:
  void SetUp() override {
    FirefoxBrowserSuite::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before a page is requested.
    if (HasFatalFailure() || IsSkipped()) return;
    // The iframe starts 100 px down without a border, so a click at (20, 120) in the page lands at
    // (20, 20) in the frame, on its input. A click at (300, 300) misses both inputs.
    server_.route("/", HttpResponse::text(
                           "<input type=file id=f style='position:absolute;left:0;top:0;width:100px;height:40px'>"
                           "<iframe src='/frame' style='position:absolute;left:0;top:100px;border:0'></iframe>"));
    server_.route("/frame", HttpResponse::text("<input type=file id=g multiple "
                                               "style='position:absolute;left:0;top:0;width:100px;height:40px'>"));
    page_.emplace(context_page());
    auto loaded = run(page_->goto_url(server_.url("/")));
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  void TearDown() override {
    // The page is empty when SetUp stopped early. The result of closing is dropped, so it cannot
    // fail a test.
    if (page_ && page_->context()) run(page_->context()->close());
  }
  // The expression's value in the page's document.
  nlohmann::json eval(std::string expression) {
    // An error becomes its text in angle brackets, so a failed evaluation shows as a readable
    // mismatch in the caller's comparison.
    auto v = run(page_->backend().evaluate(std::move(expression)));
    if (!v) return "<" + v.error().text() + ">";
    return *v;
  }

  LoopbackServer server_;
  std::optional<Page> page_;
};

TEST_F(FirefoxDialogs, AWaitReceivesTheDialogAndItsAnswerReachesThePage) {
  struct Row {
    std::string opens;
    DialogType type;
    std::string message;
    std::string default_value;
    std::optional<DialogAction> answer;  // none: dismiss
    std::string result;
  };
  // The last column is the dialog's return value passed through String(): alert gives "undefined",
  // a dismissed confirm "false" and a dismissed prompt "null".
  const std::vector<Row> rows = {
      {"alert('hi')", DialogType::Alert, "hi", "", std::nullopt, "undefined"},
      {"confirm('sure?')", DialogType::Confirm, "sure?", "", DialogAction::accept_with(), "true"},
      {"confirm('sure?')", DialogType::Confirm, "sure?", "", std::nullopt, "false"},
      {"prompt('name?', 'dv')", DialogType::Prompt, "name?", "dv", DialogAction::accept_with("typed"), "typed"},
      {"prompt('name?', 'dv')", DialogType::Prompt, "name?", "dv", std::nullopt, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.opens + " / " + row.result);
    // The wait is armed before the script starts, so the event cannot slip past it.
    auto wait = arm_event_wait(*page_, "dialog");
    // Spawned, not run to its end: the script stays blocked inside the dialog call until the
    // answer below is given.
    auto opened = rt::spawn(page_->backend().evaluate("String(" + row.opens + ")"));
    auto got = wait.wait();
    ASSERT_TRUE(got);
    auto dialog = event_of<Dialog>(*got);
    ASSERT_TRUE(dialog) << describe(*got);
    EXPECT_EQ(dialog->type, row.type);
    EXPECT_EQ(dialog->message, row.message);
    EXPECT_EQ(dialog->default_value, row.default_value);
    auto answered = row.answer ? run(Dialog::accept(dialog, row.answer->prompt_text)) : run(Dialog::dismiss(dialog));
    ASSERT_TRUE(answered) << answered.error().text();
    // Two results are nested here: that of the wait, then that of the evaluation. Both are checked
    // before the value is read.
    auto value = opened.wait();
    ASSERT_TRUE(value);
    ASSERT_TRUE(*value) << value->error().text();
    EXPECT_EQ(**value, row.result);
  }
}

TEST_F(FirefoxDialogs, AnUnheardDialogGetsItsDefaultAnswer) {
  // Nobody waits or listens: every dialog but beforeunload is dismissed.
  EXPECT_EQ(eval("String(alert('a'))"), "undefined");
  // These two show that the default is a dismissal: accepted, they would give "true" and "dv". An
  // alert gives "undefined" either way.
  EXPECT_EQ(eval("String(confirm('c'))"), "false");
  EXPECT_EQ(eval("String(prompt('p', 'dv'))"), "null");
}

TEST_F(FirefoxDialogs, BeforeUnloadAsksWhenThePageClosesAfterAClick) {
  // Accepted, the page closes; dismissed, it stays open and keeps answering.
  for (const bool accept : {false, true}) {
    // The dismissed pass has to come first, since the accepted one closes the page that both
    // passes share.
    SCOPED_TRACE(accept ? "accepted" : "dismissed");
    // The trailing 'set' makes the script return a plain string to compare instead of the handler
    // function.
    ASSERT_EQ(eval("window.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'stay'; }; 'set'"), "set");
    // Firefox asks only on a page the user has interacted with.
    ASSERT_TRUE(run(page_->click_at(300, 300)));
    auto wait = arm_event_wait(*page_, "dialog");
    CloseOptions options{.run_before_unload = true, .reason = std::nullopt};
    // The close waits on the beforeunload dialog, so it runs as a task while the test answers.
    auto closing = rt::spawn(page_->close(options));
    auto got = wait.wait();
    ASSERT_TRUE(got);
    auto dialog = event_of<Dialog>(*got);
    ASSERT_TRUE(dialog) << describe(*got);
    EXPECT_EQ(dialog->type, DialogType::BeforeUnload);
    auto answered = accept ? run(Dialog::accept(dialog, std::nullopt)) : run(Dialog::dismiss(dialog));
    ASSERT_TRUE(answered) << answered.error().text();
    auto closed = closing.wait();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed) << closed->error().text();
    // The close call is expected to succeed for both answers, so only this state tells a closed
    // page from one that stayed open.
    EXPECT_EQ(page_->is_closed(), accept);
    if (!accept) { EXPECT_EQ(eval("'still here'"), "still here"); }
  }
}

TEST_F(FirefoxDialogs, FileChoosersOfThePageAndOfAnIframeTakeFiles) {
  test_support::ScratchDir scratch;
  const std::string file = (scratch.dir() / "notes.txt").native();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the browser is given its path.
  std::ofstream(file) << "notes";
  struct Row {
    std::string where;
    double x, y;
    bool multiple;
    std::string files_of;  // the input's files, read from the page's document
  };
  // The page and the iframe come from the same origin, so a script in the page may read the
  // frame's input through contentDocument.
  const std::vector<Row> rows = {
      {"page", 20, 20, false, "document.querySelector('#f').files"},
      {"iframe", 20, 120, true, "document.querySelector('iframe').contentDocument.querySelector('#g').files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    auto wait = arm_event_wait(*page_, "filechooser");
    ASSERT_TRUE(run(page_->click_at(row.x, row.y)));
    auto got = wait.wait();
    ASSERT_TRUE(got);
    auto chooser = event_of<FileChooser>(*got);
    ASSERT_TRUE(chooser) << describe(*got);
    EXPECT_EQ(chooser->multiple, row.multiple);
    auto element = file_chooser_element(*chooser);
    ASSERT_TRUE(element);
    // A single path suits both rows, including the input that takes only one file.
    InputFiles files{InputFiles::Paths{{file}}};
    auto set = run(element->set_input_files(files));
    ASSERT_TRUE(set) << set.error().text();
    // Reading the name back from the document shows that the file reached the input that was
    // clicked.
    EXPECT_EQ(eval(row.files_of + "[0].name"), "notes.txt");
  }
}

}  // namespace KESTRUNE_TEST_FILE
