/*
 * Starts the tasks as one group on a shared strand, waits for all of them, then turns each
 * exception into a backend error while keeping the input positions.
 */
#include "backend/cdp/ordered_all.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace kestrune {
namespace asio = boost::asio;

rt::Task<std::vector<Result<void>>> run_all_in_order(std::vector<rt::Task<Result<void>>> tasks) {
  std::vector<Result<void>> out;
  if (tasks.empty()) co_return out;
  auto strand = rt::make_strand();
  using Op = decltype(asio::co_spawn(strand, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // A deferred operation does nothing until the group is awaited, which then launches them in
  // vector order.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(strand, std::move(t), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors, results] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Both vectors are indexed by input position, not by completion: if the second task threw,
    // out[1] holds the error.
    if (errors[i]) {
      out.push_back(std::unexpected(CoreError::backend("command task failed")));
    } else {
      out.push_back(std::move(results[i]));
    }
  }
  co_return out;
}

}  // namespace kestrune
