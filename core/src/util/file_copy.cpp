/*
 * Each file operation is packed into a closure that owns its paths, then awaited through one
 * helper built on spawn_blocking, which keeps an error code returned by the step apart from the
 * text of a thrown exception.
 */
#include "util/file_copy.hpp"

#include <exception>
#include <functional>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

rt::Task<FileStepResult> on_blocking_pool(std::function<std::error_code()> step) {
  FileStepResult out;
  try {
    out.error = co_await rt::spawn_blocking(std::move(step));
  } catch (const std::exception& e) {
    out.not_run = e.what();
  }
  co_return out;
}

}  // namespace

rt::Task<FileStepResult> copy_file_replacing(fs::path from, fs::path to) {
  std::function<std::error_code()> copy = [from = std::move(from), to = std::move(to)] {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // A successful permissions call clears ec, so going on after a failed copy could report
    // success.
    if (ec) return ec;
    // An existing destination keeps its own bits otherwise.
    fs::permissions(to, fs::status(from).permissions(), ec);
    return ec;
  };
  co_return co_await on_blocking_pool(std::move(copy));
}

rt::Task<FileStepResult> remove_file_if_present(fs::path file) {
  std::function<std::error_code()> remove = [file = std::move(file)] {
    std::error_code ec;
    fs::remove(file, ec);  // false without error for a missing file
    return ec;
  };
  co_return co_await on_blocking_pool(std::move(remove));
}

}  // namespace kestrune
