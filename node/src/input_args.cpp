/*
 * Guards input actions that take a count: it settles which count to use, runs the action and turns
 * a core error into a binding error. The parameters are taken by value so that the coroutine still
 * owns them after it suspends.
 */
#include "input_args.hpp"

namespace kestrune::binding {

rt::Task<InputResult> act_with_count(std::optional<std::int32_t> count, std::optional<std::uint32_t> fallback,
                                     std::string refusal,
                                     std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> act) {
  if (count && *count < 0) co_return std::unexpected(BindingError(napi_generic_failure, std::move(refusal)));
  // A count of 0 is a given count and does not select the fallback.
  const std::optional<std::uint32_t> given = count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : fallback;
  auto done = co_await act(given);
  if (!done) co_return std::unexpected(js_error_from_core(done.error()));
  co_return InputResult{};
}

}  // namespace kestrune::binding
