// The interactive recorder: sets up a page that reports the user's actions to
// the page function "__zqRecorderAction" and writes their code, in the order
// the page reported them, through one writer.
#include "recording/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "engine/engine_source.hpp"
#include "network/network.hpp"
#include "page/page.hpp"
#include "recording/codegen.hpp"
#include "runtime/mpsc.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kActionFunction = "__zqRecorderAction";
constexpr auto kLongestRecording = std::chrono::milliseconds(86'400'000);
constexpr auto kEndPoll = std::chrono::milliseconds(50);

// Where the code goes: the output file, or standard output. Every text is
// written out at once; failures to write are ignored.
class RecorderOutput {
 public:
  static Result<std::shared_ptr<RecorderOutput>> open(const std::optional<std::string>& file) {
    if (!file) return std::make_shared<RecorderOutput>(STDOUT_FILENO, false);
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(error_from_backend_message(
          fmt::format("cannot create output file {}: {}", *file, text::os_error_text(errno))));
    }
    return std::make_shared<RecorderOutput>(fd, true);
  }
  RecorderOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~RecorderOutput() {
    if (owned_) ::close(fd_);
  }
  RecorderOutput(const RecorderOutput&) = delete;
  RecorderOutput& operator=(const RecorderOutput&) = delete;

  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

// The texts waiting for the writer. Closed once the recording ends: texts
// handed in afterwards are dropped, so nothing follows the footer.
class CodeQueue {
 public:
  explicit CodeQueue(rt::mpsc::UnboundedSender<std::string> sender) : sender_(std::move(sender)) {}
  void push(std::string text) {
    std::lock_guard lock(mutex_);
    if (sender_) (void)sender_->send(std::move(text));
  }
  void close() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<rt::mpsc::UnboundedSender<std::string>> sender_;
};

rt::Task<void> write_texts(std::shared_ptr<const RecorderOutput> output, std::string text) {
  auto job = [output = std::move(output), text = std::move(text)] { output->write(text); };
  try {
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    // The output is best effort.
  }
}

// The one writer: every queued text, in order, until the queue is closed.
rt::Task<void> code_writer(rt::mpsc::Receiver<std::string> texts, std::shared_ptr<const RecorderOutput> output) {
  while (auto text = co_await texts.recv()) {
    std::string batch = std::move(*text);
    while (auto more = texts.try_recv()) batch += *more;
    co_await write_texts(output, std::move(batch));
  }
}

void print_to_stderr(std::string_view text) { RecorderOutput(STDERR_FILENO, false).write(text); }

rt::Task<BindingAnswer> answer_null() { co_return BindingAnswer(nlohmann::json(nullptr)); }

// Everything of a recording once its browser runs, until the footer.
rt::Task<Result<void>> record_with_browser(const CodegenConfig& config, const RecorderSetup& setup,
                                           const Browser& browser, std::shared_ptr<const CodeGenerator> generator,
                                           std::shared_ptr<CodeQueue> queue, bool& stopped) {
  std::optional<BrowserContextOptions> options;
  if (config.viewport_width && config.viewport_height) {
    options.emplace();
    options->emulation.viewport = ScreenSize{static_cast<std::uint32_t>(*config.viewport_width),
                                             static_cast<std::uint32_t>(*config.viewport_height)};
  }
  BrowserContext context = browser.new_context(std::move(options));
  auto opened = co_await context.new_page();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const Page page = std::move(*opened);
  auto going = page.goto_url(config.url);
  auto went = co_await std::move(going);
  if (!went) co_return std::unexpected(std::move(went.error()));

  // Called in the order the page reported the actions: the code is queued at
  // the call, so the writer sees the page's order.
  ExposedFunction on_action = [generator, queue](std::vector<nlohmann::json> args) {
    if (auto code = recorder_action_code(*generator, args)) queue->push(std::move(*code));
    return answer_null();
  };
  auto exposed = co_await page.expose_function(std::string(kActionFunction), std::move(on_action));
  if (!exposed) co_return std::unexpected(std::move(exposed.error()));
  // The scripts use the page-side engine, which goes into every document first.
  auto engine = co_await page.backend().ensure_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  const std::string scripts[] = {std::string(highlight_support_script()), std::string(recorder_script())};
  for (const std::string& script : scripts) {
    // Made in a statement of its own: a braced temporary inside a co_await
    // expression is destroyed twice by this compiler.
    InitScriptSource source;
    source.value = InitScriptSource::Text{script};
    auto added = co_await page.add_init_script(std::move(source), std::nullopt);
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  for (const std::string& script : scripts) {
    auto ran = co_await page.backend().evaluate(script);
    (void)ran;  // a document that refuses them is recorded from its next one
  }
  print_to_stderr("Recording started. Interact with the browser.\n");
  print_to_stderr("Press Ctrl+C or close the browser to stop.\n\n");
  if (setup.on_page) setup.on_page(page);

  // The page's close (also a target or browser gone without one), the
  // caller's stop, or a day without either ends the recording.
  const auto deadline = rt::Clock::now() + kLongestRecording;
  for (;;) {
    if (setup.stop->is_set()) {
      stopped = true;
      break;
    }
    if (page.backend().has_ended() || rt::Clock::now() >= deadline) break;
    auto woken = co_await rt::with_timeout(kEndPoll, setup.stop->wait());
    (void)woken;
  }
  co_return Result<void>{};
}

}  // namespace

std::optional<std::string> recorder_action_code(const CodeGenerator& generator,
                                                const std::vector<nlohmann::json>& args) {
  const std::string text = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string("{}");
  auto action = read_action(text);
  if (!action) return std::nullopt;
  return generator.action(*action);
}

rt::Task<Result<void>> run_recorder(CodegenConfig config, RecorderSetup setup) {
  auto generator = code_generator_for(config.language);
  // Opened on the blocking pool: opening a FIFO waits for its reader.
  auto opening = rt::spawn_blocking([file = config.output_file] { return RecorderOutput::open(file); });
  auto output = co_await std::move(opening);
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::shared_ptr<const RecorderOutput> out = std::move(*output);

  auto channel = rt::mpsc::unbounded_channel<std::string>();
  auto queue = std::make_shared<CodeQueue>(std::move(channel.first));
  auto writer = rt::spawn(code_writer(std::move(channel.second), out));
  queue->push(generator->header(config.url));
  // Every text queued so far reaches the output before the writer ends.
  auto drain = [&]() -> rt::Task<void> {
    queue->close();
    auto ended = co_await writer.join();
    (void)ended;
  };

  auto launched = co_await BrowserType{}.launch(setup.launch);
  if (!launched) {
    co_await drain();
    co_return std::unexpected(std::move(launched.error()));
  }
  const Browser browser = std::move(*launched);
  bool stopped = false;
  auto recorded = co_await record_with_browser(config, setup, browser, generator, queue, stopped);
  co_await drain();
  if (recorded) {
    if (stopped) print_to_stderr("\nRecording stopped.\n");
    co_await write_texts(out, generator->footer());
  }
  co_await browser.close();
  co_return recorded;
}

}  // namespace kestrune
