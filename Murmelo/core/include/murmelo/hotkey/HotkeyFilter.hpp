// The decision the global hot key takes for each key event of the session:
// pass it on or swallow it, and whether it toggles a dictation.
//
// The chord is Space with Alt (Option); other modifiers are ignored. Both of
// its events are swallowed. A key-down of the chord toggles unless it comes
// less than 0.3 s after the last toggle, or the chord is still held from
// before: auto-repeat key-downs are swallowed without counting, so only a
// key-down after the chord's key-up toggles again. While the chord is held,
// every event of the Space key is swallowed, whatever modifiers are left.
#pragma once

#include <cstdint>

namespace murmelo {

namespace key_modifiers {
inline constexpr std::uint32_t kAlt = 1u << 0;
inline constexpr std::uint32_t kShift = 1u << 1;
inline constexpr std::uint32_t kControl = 1u << 2;
inline constexpr std::uint32_t kSuper = 1u << 3;
inline constexpr std::uint32_t kCapsLock = 1u << 4;
inline constexpr std::uint32_t kNumLock = 1u << 5;
}  // namespace key_modifiers

inline constexpr double kToggleDebounceInterval = 0.3;  // seconds

struct KeyEvent {
  enum class Type { keyDown, keyUp };
  Type type = Type::keyDown;
  bool isSpace = false;         // the Space key
  std::uint32_t modifiers = 0;  // key_modifiers bits
  double uptime = 0;            // seconds of system uptime when it happened
};

struct HotkeyFilterState {
  double lastToggleAt = 0;  // uptime of the last counted press
  bool chordHeld = false;   // a key-down of the chord has not seen its key-up yet
  bool operator==(const HotkeyFilterState&) const = default;
};

struct HotkeyDecision {
  bool swallow = false;
  bool toggle = false;
  HotkeyFilterState next;
};

// A pure function: the decision and the state after the event.
HotkeyDecision filterHotkeyEvent(const HotkeyFilterState& state, const KeyEvent& event);

// The state kept between events. Used on one thread (the main thread).
class HotkeyFilter {
 public:
  HotkeyDecision handle(const KeyEvent& event) {
    HotkeyDecision decision = filterHotkeyEvent(state_, event);
    state_ = decision.next;
    return decision;
  }
  const HotkeyFilterState& state() const { return state_; }

 private:
  HotkeyFilterState state_;
};

}  // namespace murmelo
