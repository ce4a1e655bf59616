// Recorded actions: their JSON form, the three code generators and the escapes
// of each target language.
#include "recording/codegen.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

// ---- The JSON form of an action --------------------------------------------------------

constexpr std::array<std::string_view, 8> kKindNames = {"navigate", "click", "dblclick", "fill",
                                                        "press",    "select", "check",   "uncheck"};

// The field names of each kind, in field order.
std::span<const std::string_view> fields_of(std::size_t kind) {
  // The arrays are static, so the span handed out stays valid after the function returns.
  static constexpr std::string_view url[] = {"url"};
  static constexpr std::string_view target[] = {"selector", "locator"};
  static constexpr std::string_view fill[] = {"selector", "locator", "value"};
  static constexpr std::string_view press[] = {"selector", "locator", "key"};
  // The numbers are positions in kKindNames, and make_action switches on the same ones, so a name
  // inserted in the middle of that list shifts both switches. Fill (3) and select (5) share one
  // list because both carry a value; click, dblclick, check and uncheck fall through to the
  // selector and locator pair.
  switch (kind) {
    case 0: return url;
    case 3:
    case 5: return fill;
    case 4: return press;
    default: return target;
  }
}

// `f` must hold the strings that fields_of names for `kind`, in that order: they are indexed
// without a check and moved into the action. For kind 4 the list is selector, locator, key, so
// f[2] becomes the key.
Action make_action(std::size_t kind, std::vector<std::string> f) {
  switch (kind) {
    case 0: return {Action::Navigate{std::move(f[0])}};
    case 1: return {Action::Click{std::move(f[0]), std::move(f[1])}};
    case 2: return {Action::Dblclick{std::move(f[0]), std::move(f[1])}};
    case 3: return {Action::Fill{std::move(f[0]), std::move(f[1]), std::move(f[2])}};
    case 4: return {Action::Press{std::move(f[0]), std::move(f[1]), std::move(f[2])}};
    case 5: return {Action::Select{std::move(f[0]), std::move(f[1]), std::move(f[2])}};
    case 6: return {Action::Check{std::move(f[0]), std::move(f[1])}};
    default: return {Action::Uncheck{std::move(f[0]), std::move(f[1])}};
  }
}

std::expected<std::size_t, JsonError> kind_of(const Json& type) {
  if (!type.is_string()) return std::unexpected(json::invalid_type(type, "a string"));
  // get_ref throws on any other JSON type, so the string test has to come first. The index found
  // here is the number that fields_of and make_action take. Names match whole and by case: "Click"
  // is an unknown variant.
  const auto& name = type.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return i;
  return std::unexpected(
      json::unknown_variant(name, std::span<const std::string_view>(kKindNames.data(), kKindNames.size())));
}

// Both forms end in the same list, the kind's strings in field order, which make_action then
// consumes. The first problem met ends the reading, so an unknown type is reported before a
// missing field.
std::expected<Action, JsonError> action_of(const Json& v) {
  std::vector<std::string> values;
  if (v.is_array()) {
    // Indexing a const array is unchecked, so an empty one must be turned away before v[0] is
    // read.
    if (v.empty()) return std::unexpected(json::invalid_length(0, "an action type and its fields"));
    auto kind = kind_of(v[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const auto fields = fields_of(*kind);
    // The extra element is the type name. ["press", "#a", "", "Enter"] has 4 elements for 3 fields
    // and passes; without the key the length is 3, and the error asks for "4 elements".
    if (v.size() != fields.size() + 1)
      return std::unexpected(json::invalid_length(v.size(), fmt::format("{} elements", fields.size() + 1)));
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (!v[i].is_string()) return std::unexpected(json::invalid_type(v[i], "a string"));
      values.push_back(v[i].get<std::string>());
    }
    return make_action(*kind, std::move(values));
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "an action"));
  const Json* type = json::find(v, "type");
  if (type == nullptr) return std::unexpected(json::missing_field("type"));
  auto kind = kind_of(*type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Walking the kind's own field list, not the object, puts the values in field order however the
  // page ordered its keys. An empty string counts as present.
  for (std::string_view field : fields_of(*kind)) {
    const Json* value = json::find(v, field);
    if (value == nullptr) return std::unexpected(json::missing_field(field));
    if (!value->is_string()) return std::unexpected(json::invalid_type(*value, "a string"));
    values.push_back(value->get<std::string>());
  }
  return make_action(*kind, std::move(values));
}

// ---- Escapes -----------------------------------------------------------------------------

// Appends `text` with backslash and `quote` escaped, line breaks and control
// characters written by `control`.
template <class Control>
std::string escape(std::string_view text, char quote, Control control) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The casts to unsigned char below matter where char is signed: the bytes of a multi-byte
    // UTF-8 character would be negative there, compare below 0x20 and be taken for control
    // characters. As it is they are copied unchanged.
    const char c = text[i];
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += control(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement is not itself searched again.
// `from` must not be empty: an empty pattern matches everywhere and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- Locator chains ------------------------------------------------------------------------

class ChainReader {
 public:
  // A recogniser without backtracking: the methods move i_ past what they accept and return false
  // at the first mismatch, leaving i_ where it stopped. The reader keeps a view, so the text must
  // outlive it.
  explicit ChainReader(std::string_view text) : s_(text) {}

  // True only when the calls use up the whole text. For `getByRole('button').first()` it reads a
  // call, the dot and a second call, then finds the end. Spaces may stand around the dots and at
  // the end, but a leading space or an empty text fails in call().
  bool chain() {
    if (!call()) return false;
    for (;;) {
      blanks();
      if (at_end()) return true;
      if (!eat('.')) return false;
      blanks();
      if (!call()) return false;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // The NUL given at the end matches none of the characters the callers look for, so they can
  // compare without a bounds test of their own.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void blanks() {
    while (peek() == ' ') ++i_;
  }
  static bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  std::string_view ident() {
    const std::size_t start = i_;
    while (!at_end() && ident_char(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  bool call() {
    static constexpr std::string_view kMethods[] = {"locator",      "getByRole",        "getByText",
                                                    "getByLabel",   "getByTestId",      "getByPlaceholder",
                                                    "getByAltText", "getByTitle",       "nth",
                                                    "first",        "last",             "filter"};
    // The list is closed: a chain holding another method, such as `click` or `evaluate`, is
    // refused as a whole. The parenthesis must follow the name directly.
    const auto name = ident();
    if (std::find(std::begin(kMethods), std::end(kMethods), name) == std::end(kMethods)) return false;
    if (!eat('(')) return false;
    blanks();
    if (eat(')')) return true;
    // After a comma the loop demands another argument, so `nth(1,)` is refused, although object()
    // lets a trailing comma pass.
    for (;;) {
      blanks();
      if (!argument()) return false;
      blanks();
      if (eat(')')) return true;
      if (!eat(',')) return false;
    }
  }

  // Objects are accepted at this level only. Their values go through literal(), so a nested object
  // or a call, as in `filter({ has: locator('a') })`, makes the chain fail and js_locator fall
  // back to the selector.
  bool argument() {
    if (peek() == '{') return object();
    return literal();
  }

  bool object() {
    eat('{');
    for (;;) {
      blanks();
      // Testing for the brace at the start of each round admits both `{}` and a trailing comma, as
      // in `{ exact: true, }`.
      if (eat('}')) return true;
      if (peek() == '\'' || peek() == '"') {
        if (!string()) return false;
      } else if (ident().empty()) {
        return false;
      }
      blanks();
      if (!eat(':')) return false;
      blanks();
      if (!literal()) return false;
      blanks();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool literal() {
    const char c = peek();
    if (c == '\'' || c == '"') return string();
    if (c == '/') return regex();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Any bare word but these two fails, so variables, null and undefined cannot be arguments.
    const auto word = ident();
    return word == "true" || word == "false";
  }

  // No line terminator may stand in a literal, escaped or not.
  bool line_break_at(std::size_t i) const {
    // `i` must lie inside the text, which the callers check first. The substr calls shorten near
    // the end, so comparing three bytes there cannot overrun. The two sequences are U+2028 and
    // U+2029 in UTF-8.
    const char c = s_[i];
    if (c == '\n' || c == '\r') return true;
    return s_.substr(i, 3) == "\xE2\x80\xA8" || s_.substr(i, 3) == "\xE2\x80\xA9";
  }

  bool quoted(char close) {
    // Steps over the opening quote. The byte after a backslash is passed over without being
    // compared, so `'it\'s'` ends at its last quote. Text that runs out before the closing quote
    // is refused.
    ++i_;
    while (!at_end()) {
      if (line_break_at(i_)) return false;
      const char c = s_[i_++];
      if (c == close) return true;
      if (c == '\\') {
        if (at_end() || line_break_at(i_)) return false;
        ++i_;
      }
    }
    return false;
  }

  bool string() { return quoted(peek()); }

  bool regex() {
    ++i_;
    if (peek() == '/' || peek() == '*') return false;  // a comment, not a regular expression
    // A slash inside square brackets does not end the expression. In `/[/]x/i` the first inner
    // slash is skipped, the one after x closes it, and the flag i is consumed too.
    bool in_class = false;
    while (!at_end()) {
      if (line_break_at(i_)) return false;
      const char c = s_[i_++];
      if (c == '\\') {
        if (at_end() || line_break_at(i_)) return false;
        ++i_;
      } else if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        while (!at_end() && std::string_view("dgimsuyv").find(s_[i_]) != std::string_view::npos) ++i_;
        return true;
      }
    }
    return false;
  }

  bool number() {
    // Digits are needed before a dot and after it: `-1.5` passes, `-` and `1.` fail. Exponents are
    // not read: `1e3` stops at the e, which no caller accepts as the next character.
    eat('-');
    const std::size_t start = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    if (i_ == start) return false;
    if (eat('.')) {
      const std::size_t fraction = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      if (i_ == fraction) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The receiver-less locator of an action: the page's own expression when it is
// a plain chain, else a locator of the escaped selector.
std::string js_locator(const std::string& locator, const std::string& selector) {
  // The expression goes into the script unescaped, so it has to pass the grammar above first; an
  // empty locator fails it and takes the escaped selector instead. The selector `a[title='x']`
  // becomes `locator('a[title=\'x\']')`.
  if (is_plain_locator_chain(locator)) return locator;
  return fmt::format("locator('{}')", js_string_escape(selector));
}

// Merges one lambda per action kind into a single visitor. std::visit needs a match for every
// alternative, so a kind added to Action::Value without a lambda in each generator does not
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Result<Action> read_action(std::string_view text) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(CoreError::from_json(parsed.error()));
  auto action = action_of(*parsed);
  if (!action) return std::unexpected(CoreError::from_json(action.error()));
  return std::move(*action);
}

std::string rust_string_escape(std::string_view text) {
  return escape(text, '"', [](unsigned char c) -> std::string {
    switch (c) {
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\0': return "\\0";
      default: return fmt::format("\\u{{{:x}}}", c);
    }
  });
}

std::string js_string_escape(std::string_view text) {
  // Two fixed hex digits keep the escape apart from what follows: NUL before the digit 1 gives
  // `\x001`, while `\0` before a digit would read as an octal escape.
  std::string out = escape(text, '\'', [](unsigned char c) -> std::string {
    switch (c) {
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default: return fmt::format("\\x{:02x}", c);
    }
  });
  // Line separators end a line in older JavaScript and in many editors.
  out = replace_all(std::move(out), "\xE2\x80\xA8", "\\u2028");
  // Both replacements must come after escape, which would double the backslash they insert.
  return replace_all(std::move(out), "\xE2\x80\xA9", "\\u2029");
}

std::string gherkin_value_escape(std::string_view text) {
  return escape(text, '"', [](unsigned char c) -> std::string {
    // Only line breaks are rewritten, since they would split the step in two; tabs and other
    // control characters stay as they are.
    switch (c) {
      case '\n': return "\\n";
      case '\r': return "\\r";
      default: return std::string(1, static_cast<char>(c));
    }
  });
}

bool is_plain_locator_chain(std::string_view expression) { return ChainReader(expression).chain(); }

// ---- Rust ------------------------------------------------------------------------------

std::string RustGenerator::header(std::string_view url) const {
  // The doubled braces print a single one, which opens the function body that footer() closes.
  return fmt::format(
      "use kestrune::prelude::*;\n\n#[lumotest]\nasync fn recorded_test(page: Page) {{\n  page.goto(\"{}\").await?;\n",
      rust_string_escape(url));
}

std::string RustGenerator::action(const Action& action) const {
  // Rust output is built from the selector alone; the locator is not used. Filling
  // `input[name="q"]` with hi gives `page.locator("input[name=\"q\"]").fill("hi").await?;`.
  auto q = rust_string_escape;
  return std::visit(
      Overload{
          [&](const Action::Navigate& a) { return fmt::format("  page.goto(\"{}\").await?;\n", q(a.url)); },
          [&](const Action::Click& a) { return fmt::format("  page.locator(\"{}\").click().await?;\n", q(a.selector)); },
          [&](const Action::Dblclick& a) {
            return fmt::format("  page.locator(\"{}\").dblclick().await?;\n", q(a.selector));
          },
          [&](const Action::Fill& a) {
            return fmt::format("  page.locator(\"{}\").fill(\"{}\").await?;\n", q(a.selector), q(a.value));
          },
          [&](const Action::Press& a) {
            return fmt::format("  page.locator(\"{}\").press(\"{}\").await?;\n", q(a.selector), q(a.key));
          },
          [&](const Action::Select& a) {
            return fmt::format("  page.locator(\"{}\").select_option(\"{}\").await?;\n", q(a.selector), q(a.value));
          },
          [&](const Action::Check& a) { return fmt::format("  page.locator(\"{}\").check().await?;\n", q(a.selector)); },
          [&](const Action::Uncheck& a) {
            return fmt::format("  page.locator(\"{}\").uncheck().await?;\n", q(a.selector));
          },
      },
      action.value);
}

std::string RustGenerator::footer() const { return "}\n"; }

// ---- JavaScript ------------------------------------------------------------------------

std::string JsGenerator::header(std::string_view url) const {
  // Where a `page` already exists the script uses it and leaves __browser null; otherwise it
  // launches its own. The lines from action() and footer() rely on these two names.
  return fmt::format(
      "// Recorded with `kestrune codegen`.\n"
      "// Run standalone: `kestrune run <file>`.\n"
      "// Replay on a live session: the MCP `run_script` tool (reuses `page`).\n"
      "const __browser = typeof page !== 'undefined' ? null : await chromium().launch();\n"
      "const __page = typeof page !== 'undefined' ? page : await __browser.newPage();\n"
      "await __page.goto('{}');\n",
      js_string_escape(url));
}

std::string JsGenerator::action(const Action& action) const {
  // Values are escaped here, while the locator arrives from js_locator ready to paste. Filling
  // `getByLabel('Name')` with it's gives `await __page.getByLabel('Name').fill('it\'s');`.
  auto q = js_string_escape;
  return std::visit(
      Overload{
          [&](const Action::Navigate& a) { return fmt::format("await __page.goto('{}');\n", q(a.url)); },
          [&](const Action::Click& a) {
            return fmt::format("await __page.{}.click();\n", js_locator(a.locator, a.selector));
          },
          [&](const Action::Dblclick& a) {
            return fmt::format("await __page.{}.dblclick();\n", js_locator(a.locator, a.selector));
          },
          [&](const Action::Fill& a) {
            return fmt::format("await __page.{}.fill('{}');\n", js_locator(a.locator, a.selector), q(a.value));
          },
          [&](const Action::Press& a) {
            return fmt::format("await __page.{}.press('{}');\n", js_locator(a.locator, a.selector), q(a.key));
          },
          [&](const Action::Select& a) {
            return fmt::format("await __page.{}.selectOption('{}');\n", js_locator(a.locator, a.selector),
                               q(a.value));
          },
          [&](const Action::Check& a) {
            return fmt::format("await __page.{}.check();\n", js_locator(a.locator, a.selector));
          },
          [&](const Action::Uncheck& a) {
            return fmt::format("await __page.{}.uncheck();\n", js_locator(a.locator, a.selector));
          },
      },
      action.value);
}

// Closes only a browser the header launched; a page that was already there stays open.
std::string JsGenerator::footer() const { return "if (__browser) await __browser.close();\n"; }

// ---- Gherkin ---------------------------------------------------------------------------

std::string GherkinGenerator::header(std::string_view url) const {
  return fmt::format(
      "Feature: Recorded test\n\n  Scenario: User interaction recording\n    Given I navigate to \"{}\"\n",
      gherkin_value_escape(url));
}

std::string GherkinGenerator::action(const Action& action) const {
  // The count belongs to the generator and header() does not reset it, so one generator suits one
  // scenario. fetch_add hands 0 to exactly one of several concurrent first calls; relaxed order is
  // enough because no other data depends on the counter.
  const char* keyword = steps_.fetch_add(1, std::memory_order_relaxed) == 0 ? "When" : "And";
  auto q = gherkin_value_escape;
  return std::visit(
      Overload{
          [&](const Action::Navigate& a) { return fmt::format("    {} I navigate to \"{}\"\n", keyword, q(a.url)); },
          [&](const Action::Click& a) { return fmt::format("    {} I click \"{}\"\n", keyword, q(a.selector)); },
          [&](const Action::Dblclick& a) {
            return fmt::format("    {} I double click \"{}\"\n", keyword, q(a.selector));
          },
          [&](const Action::Fill& a) {
            return fmt::format("    {} I fill \"{}\" with \"{}\"\n", keyword, q(a.selector), q(a.value));
          },
          [&](const Action::Press& a) {
            // The key comes before the selector here, and select likewise puts its value first,
            // unlike fill: the arguments follow the sentence, not the field order.
            return fmt::format("    {} I press \"{}\" on \"{}\"\n", keyword, q(a.key), q(a.selector));
          },
          [&](const Action::Select& a) {
            return fmt::format("    {} I select \"{}\" from \"{}\"\n", keyword, q(a.value), q(a.selector));
          },
          [&](const Action::Check& a) { return fmt::format("    {} I check \"{}\"\n", keyword, q(a.selector)); },
          [&](const Action::Uncheck& a) { return fmt::format("    {} I uncheck \"{}\"\n", keyword, q(a.selector)); },
      },
      action.value);
}

std::string GherkinGenerator::footer() const { return ""; }

// Each call makes a new generator, so the step count of a feature starts at zero.
std::shared_ptr<const CodeGenerator> code_generator_for(const std::optional<std::string>& language) {
  if (language) {
    const std::string& l = *language;
    if (l == "ts" || l == "typescript" || l == "js" || l == "javascript") return std::make_shared<JsGenerator>();
    if (l == "gherkin" || l == "feature" || l == "bdd") return std::make_shared<GherkinGenerator>();
  }
  return std::make_shared<RustGenerator>();
}

}  // namespace kestrune
