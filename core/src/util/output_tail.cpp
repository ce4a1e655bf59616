/*
 * Collects the end of a child's output and turns it into text for an error. A background drain
 * feeds add and finally end, while text_at_end waits for that end and with_output attaches the
 * result. The mutex guards the state that the two sides share.
 */
#include "util/output_tail.hpp"

#include <re2/re2.h>

#include "util/text.hpp"

namespace kestrune {

std::shared_ptr<OutputTail> OutputTail::drain(UniqueFd fd) {
  auto tail = std::make_shared<OutputTail>();
  // Both callbacks hold the shared pointer, so the tail outlives a caller that drops its own.
  drain_in_background(
      std::move(fd), [tail](std::string_view bytes) { tail->add(bytes); }, [tail] { tail->end(); });
  return tail;
}

void OutputTail::add(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  kept_.append(bytes);
  if (kept_.size() > kKept) {
    // With 4000 bytes kept and 200 added, the oldest 104 go. cut_ then stays set, as the lost
    // start never returns.
    kept_.erase(0, kept_.size() - kKept);
    cut_ = true;
  }
}

void OutputTail::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

rt::Task<std::string> OutputTail::text_at_end(std::chrono::milliseconds wait) {
  const auto until = rt::Clock::now() + wait;
  for (;;) {
    {
      // The lock ends before the co_await, since a mutex must not stay held while the coroutine is
      // suspended.
      std::lock_guard lock(mutex_);
      if (ended_) break;
    }
    if (rt::Clock::now() >= until) break;
    co_await rt::sleep(std::chrono::milliseconds(20));
  }
  std::string text;
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    text = kept_;
    cut = cut_;
  }
  if (cut) {
    const auto first_break = text.find('\n');
    // Without any line break nothing whole remains, so the text becomes empty.
    text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  text = text::lossy_utf8(text);
  // A proxy or endpoint address on the command line may carry a password.
  static const re2::RE2 kPassword(R"(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*):[^/\s@]*@)");
  re2::RE2::GlobalReplace(&text, kPassword, R"(\1:***@)");
  co_return text;
}

CoreError OutputTail::with_output(CoreError error, const std::string& lines) {
  // Other kinds of error also come back unchanged, at the end.
  if (lines.empty()) return error;
  const std::string added = "\nBrowser output (standard error, last lines):\n" + lines;
  if (const auto* closed = error.get_if<CoreError::TargetClosed>()) {
    return CoreError::target_closed(closed->reason.value_or("") + added);
  }
  if (const auto* backend = error.get_if<CoreError::Backend>()) return CoreError::backend(backend->text + added);
  if (const auto* io = error.get_if<CoreError::Io>()) return CoreError::io(io->text + added);
  if (const auto* timeout = error.get_if<CoreError::Timeout>()) {
    return CoreError::timeout(timeout->timeout_ms, timeout->context.value_or("") + added);
  }
  return error;
}

}  // namespace kestrune
