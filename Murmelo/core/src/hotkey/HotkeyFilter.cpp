#include "murmelo/hotkey/HotkeyFilter.hpp"

namespace murmelo {

namespace {
// Uptimes are doubles: a press 0.3 s after the last one must not miss the
// interval by a rounding error.
constexpr double kTolerance = 1e-9;
}  // namespace

HotkeyDecision filterHotkeyEvent(const HotkeyFilterState& state, const KeyEvent& event) {
  HotkeyDecision decision{false, false, state};
  if (!event.isSpace) return decision;
  const bool chord = (event.modifiers & key_modifiers::kAlt) != 0;
  if (event.type == KeyEvent::Type::keyDown) {
    if (!chord && !state.chordHeld) return decision;
    decision.swallow = true;
    if (chord && !state.chordHeld && event.uptime - state.lastToggleAt >= kToggleDebounceInterval - kTolerance) {
      decision.toggle = true;
      decision.next.lastToggleAt = event.uptime;
    }
    decision.next.chordHeld = true;
    return decision;
  }
  if (!chord && !state.chordHeld) return decision;
  decision.swallow = true;
  decision.next.chordHeld = false;
  return decision;
}

}  // namespace murmelo
