#pragma once
// A core Page over a backend page, made on a runtime as the library makes its
// pages, with no browser context.
#include "backend/dispatch/dispatch.hpp"
#include "page/page.hpp"
#include "support/run_task.hpp"

namespace test_support {

inline kestrune::Page core_page(kestrune::AnyPage any) {
  auto make = [](kestrune::AnyPage page) -> kestrune::rt::Task<kestrune::Page> {
    co_return kestrune::Page::create(std::move(page), std::nullopt);
  };
  return run(make(std::move(any)));
}

}  // namespace test_support
