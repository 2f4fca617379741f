// Where the "Revising…" panel goes: below the paste target's frame (above it
// when there is no room), kept 8 points inside the screen's visible area, or
// at the top centre of the main screen without a frame. All rectangles have
// their origin at the bottom left of the first screen, y growing upwards.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "murmelo/seams/TextPaster.hpp"

namespace murmelo {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenGeometry {
  ScreenRect frame;         // the whole screen
  ScreenRect visibleFrame;  // without panels and docks
};

// The screens in the system's order, the first being the primary one, and
// the index of the main screen (none without screens).
struct ScreenLayout {
  std::vector<ScreenGeometry> screens;
  std::optional<std::size_t> mainScreen;

  // The screen under the pointer, else the primary one.
  static std::optional<std::size_t> mainScreenFor(const std::vector<ScreenGeometry>& screens, ScreenPoint pointer);
};

// The panel's lower-left corner for a panel of `width` x `height`.
ScreenPoint panelOrigin(const std::optional<ScreenRect>& anchor, double width, double height,
                        const ScreenLayout& layout);

}  // namespace murmelo
