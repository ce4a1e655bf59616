#pragma once
// Options of the element actions (pointer, keys, check, select, events, drag and drop) as the core takes them.
// Absent fields take the action's own defaults.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

// Fill, type and press. `delay` 0 types the whole text at once (presses one key).
struct FillOptions {
  std::optional<std::uint64_t> timeout;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
};

struct TypeOptions {
  std::optional<std::uint64_t> delay;
  std::optional<bool> no_wait_after;
  std::optional<std::uint64_t> timeout;
};

using PressOptions = TypeOptions;

struct CheckOptions {
  std::optional<Point> position;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<bool> trial;
};

struct SelectOptionOptions {
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<std::uint64_t> timeout;
};

// One option to select: every field given must match.
struct SelectOptionValue {
  std::optional<std::string> value;
  std::optional<std::string> label;
  std::optional<std::uint32_t> index;
};

struct DispatchEventOptions {
  std::optional<std::uint64_t> timeout;
};

struct DragAndDropOptions {
  std::optional<Point> source_position;
  std::optional<Point> target_position;
  std::optional<std::uint32_t> steps;
  std::optional<bool> trial;
  std::optional<bool> force;
  std::optional<bool> no_wait_after;
  std::optional<bool> strict;
  std::optional<std::uint64_t> timeout;
};

struct SetInputFilesOptions {
  std::optional<std::uint64_t> timeout;
  std::optional<bool> no_wait_after;
};

struct DropOptions {
  std::optional<Point> position;
  std::vector<Modifier> modifiers;
  std::optional<std::uint64_t> timeout;  // accepted; a drop never waits
};

}  // namespace kestrune
