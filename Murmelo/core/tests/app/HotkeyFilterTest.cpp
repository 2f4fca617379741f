// The hot key's decision per key event: which events are swallowed, which
// toggle, the 0.3 s debounce and held chords.
#include <gtest/gtest.h>

#include "murmelo/hotkey/HotkeyFilter.hpp"

using namespace murmelo;
namespace mods = murmelo::key_modifiers;

namespace {

// Builds a key press; `at` is in seconds. Tests string these events into scripts of steps, each
// with the decision expected for it.
KeyEvent down(bool space, std::uint32_t modifiers, double at) {
  return {KeyEvent::Type::keyDown, space, modifiers, at};
}
KeyEvent up(bool space, std::uint32_t modifiers, double at) { return {KeyEvent::Type::keyUp, space, modifiers, at}; }

struct Step {
  KeyEvent event;
  bool swallow;
  bool toggle;
};

// One filter runs through the whole script, because each decision depends on the presses before
// it. A wrong step doesn't stop the run, so a failure at event 2 can cause others after it.
void play(const std::vector<Step>& steps) {
  HotkeyFilter filter;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    const HotkeyDecision d = filter.handle(steps[i].event);
    EXPECT_EQ(d.swallow, steps[i].swallow);
    EXPECT_EQ(d.toggle, steps[i].toggle);
  }
}

TEST(HotkeyFilterTest, TheChordTogglesOnceAndBothItsEventsAreSwallowed) {
  play({{down(true, mods::kAlt, 100.0), true, true}, {up(true, mods::kAlt, 100.1), true, false}});
}

TEST(HotkeyFilterTest, OtherModifiersAreIgnoredAndOtherKeysPass) {
  play({
      {down(true, mods::kAlt | mods::kShift, 100.0), true, true},
      {up(true, mods::kAlt | mods::kShift, 100.1), true, false},
      {down(true, mods::kAlt | mods::kSuper | mods::kNumLock, 101.0), true, true},
      {up(true, mods::kAlt | mods::kSuper | mods::kNumLock, 101.1), true, false},
      {down(true, 0, 102.0), false, false},  // Space alone
      {up(true, 0, 102.1), false, false},
      {down(false, mods::kAlt, 103.0), false, false},  // Alt with another key
      {up(false, mods::kAlt, 103.1), false, false},
  });
}

// The gap is measured from the last counted press, so the swallowed one at 100.2 doesn't restart
// it and 100.3 counts. In doubles 100.3 - 100.0 falls just short of 0.3, while 100.0 + 0.3 equals
// 100.3, so the form of the comparison decides this case.
TEST(HotkeyFilterTest, PressesCloserThanTheDebounceAreSwallowedButNotCounted) {
  play({
      {down(true, mods::kAlt, 100.0), true, true},
      {up(true, mods::kAlt, 100.1), true, false},
      {down(true, mods::kAlt, 100.2), true, false},  // 0.2 s after the counted one
      {up(true, mods::kAlt, 100.25), true, false},
      {down(true, mods::kAlt, 100.3), true, true},  // 0.3 s after it
      {up(true, mods::kAlt, 100.4), true, false},
  });
}

TEST(HotkeyFilterTest, AHeldChordTogglesOnlyOnceUntilItIsReleased) {
  std::vector<Step> steps = {{down(true, mods::kAlt, 100.0), true, true}};
  // The repeats run to 102.0, far past the debounce, so it is the held state that keeps them from
  // toggling.
  for (int i = 1; i <= 40; ++i) steps.push_back({down(true, mods::kAlt, 100.0 + 0.05 * i), true, false});
  steps.push_back({up(true, mods::kAlt, 102.1), true, false});
  steps.push_back({down(true, mods::kAlt, 102.5), true, true});
  play(steps);
}

// While the chord is held, Space is swallowed whatever the modifiers. Its key-up ends the hold,
// otherwise the plain Space at 101.0 would be lost.
TEST(HotkeyFilterTest, ReleasingAltBeforeSpaceStillEndsTheHeldChord) {
  play({
      {down(true, mods::kAlt, 100.0), true, true},
      {down(true, 0, 100.5), true, false},   // a repeat after Alt went up: still the held chord
      {up(true, 0, 100.6), true, false},     // its key-up is swallowed like the key-down was
      {down(true, 0, 101.0), false, false},  // a plain Space afterwards passes
      {up(true, 0, 101.1), false, false},
      {down(true, mods::kAlt, 101.5), true, true},
  });
}

TEST(HotkeyFilterTest, ThePureFunctionReturnsTheNextState) {
  const HotkeyFilterState start;
  const HotkeyDecision d = filterHotkeyEvent(start, down(true, mods::kAlt, 5.0));
  // The next state holds the time of the counted press and that the chord is down. The state
  // passed in stays as it was.
  EXPECT_EQ(d.next, (HotkeyFilterState{5.0, true}));
  EXPECT_EQ(start, HotkeyFilterState{});
}

}  // namespace
