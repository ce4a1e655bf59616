#pragma once
// The interactive recorder: a visible Chromium page on a start URL whose
// user actions become lines of test code, written as they arise to a file or
// to standard output until the page closes or the caller asks it to stop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "browser/browser_type.hpp"
#include "error.hpp"
#include "runtime/flag.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Page;

struct CodegenConfig {
  std::string url;
  std::optional<std::string> language;     // see code_generator_for; none is "rust"
  std::optional<std::string> output_file;  // none: standard output
  // The page's viewport, set only when both are given.
  std::optional<std::int32_t> viewport_width;
  std::optional<std::int32_t> viewport_height;
};

// What the caller adds to a recording: how the browser is launched, a look at
// the page once the recorder is set up, and the request that stops it (set
// from any thread; the caller feeds it from the process's signals).
struct RecorderSetup {
  LaunchOptions launch;
  std::function<void(const Page&)> on_page;
  std::shared_ptr<rt::Flag> stop = std::make_shared<rt::Flag>();
};

// Runs one recording to its end: the header, the code of every action the
// page reports (in the order it reports them), then the footer.
rt::Task<Result<void>> run_recorder(CodegenConfig config, RecorderSetup setup);

// The code the recorder writes for one call of the page function: none when
// its argument does not describe an action.
class CodeGenerator;
std::optional<std::string> recorder_action_code(const CodeGenerator& generator,
                                                const std::vector<nlohmann::json>& args);

}  // namespace kestrune
