// Paste delivery: the probes that tell whether the application in front can
// take a paste, and the paste itself (which shows a floating note when it
// cannot).
#pragma once

#include <optional>
#include <string>

namespace murmelo {

// A screen rectangle with its origin at the bottom left of the first screen,
// y growing upwards.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Main thread only.
class TextPaster {
 public:
  virtual ~TextPaster() = default;
  // Switches the frontmost application's accessibility on.
  virtual void enableAccessibility() = 0;
  // Whether the frontmost application's Paste item is enabled; none when
  // that cannot be told.
  virtual std::optional<bool> isPasteMenuEnabled() = 0;
  // Whether a focused element that can take text exists.
  virtual bool hasFocusedTextElement() = 0;
  // The focused text element's frame; none without one.
  virtual std::optional<ScreenRect> focusedElementFrame() = 0;
  // Pastes into the application in front, or shows the text in a note.
  virtual void paste(const std::string& text) = 0;
};

}  // namespace murmelo
