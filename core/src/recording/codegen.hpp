#pragma once
// Recorded user actions and the generators that turn them into test code:
// Rust, JavaScript and a Gherkin feature. Generators only make text and never
// fail; several page calls may use one generator at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace kestrune {

// One recorded user action; every field is always present.
struct Action {
  struct Navigate {
    std::string url;
    bool operator==(const Navigate&) const = default;
  };
  struct Click {
    std::string selector, locator;
    bool operator==(const Click&) const = default;
  };
  struct Dblclick {
    std::string selector, locator;
    bool operator==(const Dblclick&) const = default;
  };
  struct Fill {
    std::string selector, locator, value;
    bool operator==(const Fill&) const = default;
  };
  struct Press {
    std::string selector, locator, key;
    bool operator==(const Press&) const = default;
  };
  struct Select {
    std::string selector, locator, value;
    bool operator==(const Select&) const = default;
  };
  struct Check {
    std::string selector, locator;
    bool operator==(const Check&) const = default;
  };
  struct Uncheck {
    std::string selector, locator;
    bool operator==(const Uncheck&) const = default;
  };
  using Value = std::variant<Navigate, Click, Dblclick, Fill, Press, Select, Check, Uncheck>;
  Value value;
  bool operator==(const Action&) const = default;
};

// Reads the JSON text a page sends for an action: an object with "type" and the
// kind's string fields (any order, others ignored, none repeated), or an array
// of the type name and exactly the kind's fields in order. Json errors name
// what could not be read.
Result<Action> read_action(std::string_view text);

class CodeGenerator {
 public:
  virtual ~CodeGenerator() = default;
  // The opening of the output; it already navigates to `url`.
  virtual std::string header(std::string_view url) const = 0;
  // One line (one step) ending in a line feed.
  virtual std::string action(const Action& action) const = 0;
  virtual std::string footer() const = 0;
};

class RustGenerator final : public CodeGenerator {
 public:
  std::string header(std::string_view url) const override;
  std::string action(const Action& action) const override;
  std::string footer() const override;
};

class JsGenerator final : public CodeGenerator {
 public:
  std::string header(std::string_view url) const override;
  std::string action(const Action& action) const override;
  std::string footer() const override;
};

class GherkinGenerator final : public CodeGenerator {
 public:
  std::string header(std::string_view url) const override;
  // The first step says "When", every later one "And".
  std::string action(const Action& action) const override;
  std::string footer() const override;

 private:
  mutable std::atomic<std::uint32_t> steps_{0};
};

// The generator of a recorder's language: "ts", "typescript", "js" and
// "javascript" write JavaScript; "gherkin", "feature" and "bdd" a feature;
// anything else (none included) Rust. Names compare whole and case-sensitively.
std::shared_ptr<const CodeGenerator> code_generator_for(const std::optional<std::string>& language);

// Literals for each target: the text between the quotes.
std::string rust_string_escape(std::string_view text);     // for "…"
std::string js_string_escape(std::string_view text);       // for '…'
std::string gherkin_value_escape(std::string_view text);   // for "…"

// Whether `expression` is a locator chain the JavaScript generator writes as
// given: calls of locator, getByRole, getByText, getByLabel, getByTestId,
// getByPlaceholder, getByAltText, getByTitle, nth, first, last and filter,
// joined by ".", whose arguments are string, number, boolean or regular-
// expression literals or flat objects of them.
bool is_plain_locator_chain(std::string_view expression);

}  // namespace kestrune
