#pragma once
// Options of the pointer actions (hover, tap, click, double click) as the core takes them.
// Absent fields take the action's own defaults.
#include <cstdint>
#include <optional>
#include <vector>

#include "values/keys.hpp"

namespace kestrune {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// Hover and tap.
struct ActionOptions {
  std::optional<Point> position;
  std::optional<std::uint64_t> timeout;  // whole milliseconds
  std::vector<Modifier> modifiers;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<bool> trial;
};

struct ClickActionOptions {
  std::optional<std::uint64_t> delay;  // whole milliseconds
  std::optional<Point> position;
  std::optional<std::uint64_t> timeout;  // whole milliseconds
  std::vector<Modifier> modifiers;
  std::optional<std::uint32_t> click_count;
  std::optional<std::uint32_t> steps;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<bool> trial;
  std::optional<MouseButton> button;
};

struct DblClickActionOptions {
  std::optional<std::uint64_t> delay;  // whole milliseconds
  std::optional<Point> position;
  std::optional<std::uint64_t> timeout;  // whole milliseconds
  std::vector<Modifier> modifiers;
  std::optional<std::uint32_t> steps;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<bool> trial;
  std::optional<MouseButton> button;
};

}  // namespace kestrune
