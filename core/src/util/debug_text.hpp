#pragma once
// The debug text of core records, as it appears in error messages and
// diagnostics:
//   record      Name { a: 1, b: "x" }
//   variant     Name(value)             data-less variant: Name
//   text        "quoted \"form\""       (text::quoted)
//   optional    None / Some(value)
//   list        [a, b]
// and the multi-line form, each field or item on its own line indented by four
// blanks and ended by ",":
//   Name {
//       a: 1,
//       b: [
//           2,
//       ],
//   }
//
// A record offers its text by a free function found by argument-dependent lookup:
//   std::string debug_text(const MyRecord& r, bool multiline);
// built with `debug_record` / `debug_variant` and `debug_of` of its fields.
// `fmt::format("{}", debug(r))` writes the one-line form, "{:#}" the multi-line one.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kestrune {

// ---- Building blocks: the parts are texts already written in the same form. ----

struct DebugField {
  std::string_view name;
  std::string value;
};

// Name { a: 1, b: 2 }; a record without fields is its name alone.
std::string debug_record(std::string_view name, std::initializer_list<DebugField> fields, bool multiline);
std::string debug_record(std::string_view name, std::span<const DebugField> fields, bool multiline);
// Name(v) or Name(v1, v2); without values, the name alone.
std::string debug_variant(std::string_view name, std::initializer_list<std::string> values, bool multiline);
// [a, b]
std::string debug_list(std::span<const std::string> items, bool multiline);

// ---- Values ------------------------------------------------------------------

std::string debug_quoted(std::string_view s);  // text::quoted
std::string debug_f64_text(double d);           // text::debug_f64

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The debug text of any value: texts quoted, numbers plain (doubles in their
// debug form), optionals and lists by the rules above, anything else through
// its own `debug_text(const T&, bool multiline)` found by argument-dependent lookup.
template <class T>
std::string debug_of(const T& v, bool multiline = false) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_quoted(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return debug_f64_text(static_cast<double>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return "None";
    return debug_variant("Some", {debug_of(*v, multiline)}, multiline);
  } else if constexpr (IsVector<T>::value) {
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(debug_of(item, multiline));
    return debug_list(items, multiline);
  } else {
    return debug_text(v, multiline);
  }
}

// ---- fmt integration ------------------------------------------------------------

template <class T>
struct DebugView {
  const T& value;
};
// fmt::format("{}", debug(x)) / "{:#}" for the multi-line form.
template <class T>
DebugView<T> debug(const T& value) {
  return {value};
}

}  // namespace kestrune

template <class T>
struct fmt::formatter<kestrune::DebugView<T>> {
  bool multiline = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      multiline = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const kestrune::DebugView<T>& v, Ctx& ctx) const {
    const std::string s = kestrune::debug_of(v.value, multiline);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
