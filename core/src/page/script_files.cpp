/*
 * Builds the evaluation text of an init script; for a path source, the job on the blocking pool
 * owns the moved source and argument.
 */
#include "page/script_files.hpp"

#include <utility>
#include <variant>

namespace kestrune {

rt::Task<Result<std::string>> read_evaluation_script(InitScriptSource source, std::optional<nlohmann::json> arg) {
  if (!std::holds_alternative<InitScriptSource::Path>(source.value)) co_return evaluation_script(source, arg);
  auto read = [source = std::move(source), arg = std::move(arg)] { return evaluation_script(source, arg); };
  auto reading = rt::spawn_blocking(std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace kestrune
