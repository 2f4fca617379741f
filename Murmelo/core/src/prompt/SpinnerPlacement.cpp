/*
 * Chooses the screen that counts as main and places the spinner panel by its anchor, or centred
 * near the high-y edge of the main screen when there is none.
 */
#include "murmelo/prompt/SpinnerPlacement.hpp"

namespace murmelo {

namespace {

constexpr ScreenRect kNoScreen{0, 0, 1440, 900};

// The far edges are excluded, so a point on the border of two adjoining screens belongs to just
// one.
bool contains(const ScreenRect& r, ScreenPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

ScreenRect mainVisibleFrame(const ScreenLayout& layout) {
  if (layout.mainScreen && *layout.mainScreen < layout.screens.size()) {
    return layout.screens[*layout.mainScreen].visibleFrame;
  }
  return kNoScreen;
}

}  // namespace

std::optional<std::size_t> ScreenLayout::mainScreenFor(const std::vector<ScreenGeometry>& screens,
                                                       ScreenPoint pointer) {
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (contains(screens[i].frame, pointer)) return i;
  }
  if (screens.empty()) return std::nullopt;
  return 0;
}

// For a 200 by 40 panel with no anchor and no screen, the origin is 620, 848.
ScreenPoint panelOrigin(const std::optional<ScreenRect>& anchor, double width, double height,
                        const ScreenLayout& layout) {
  if (!anchor) {
    const ScreenRect v = mainVisibleFrame(layout);
    return {v.x + v.width / 2 - width / 2, v.y + v.height - height - 12};
  }
  const ScreenRect& r = *anchor;
  const ScreenPoint centre{r.x + r.width / 2, r.y + r.height / 2};
  ScreenRect v = mainVisibleFrame(layout);
  for (const ScreenGeometry& screen : layout.screens) {
    if (contains(screen.frame, centre)) {
      v = screen.visibleFrame;
      break;
    }
  }
  double x = centre.x - width / 2;
  if (x < v.x + 8) x = v.x + 8;
  // Tested second: on a screen narrower than the panel the right margin wins.
  if (x + width > v.x + v.width - 8) x = v.x + v.width - 8 - width;
  // The low-y side comes first. An anchor at y 20, 20 high, with a panel 40 high gives -26, too
  // low on a screen starting at 0, so the panel goes to 46 on the other side.
  double y = r.y - height - 6;
  if (y < v.y + 8) y = r.y + r.height + 6;
  return {x, y};
}

}  // namespace murmelo
