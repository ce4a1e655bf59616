#pragma once
// Init scripts read from files, off the caller's thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/script_text.hpp"

namespace kestrune {

// `evaluation_script`, with a file read on the runtime's blocking pool: a
// slow disk or a FIFO nobody writes to holds up only this task, never the
// thread that started it. A function or a text is made at once, with no
// thread hand-over.
rt::Task<Result<std::string>> read_evaluation_script(InitScriptSource source, std::optional<nlohmann::json> arg);

}  // namespace kestrune
