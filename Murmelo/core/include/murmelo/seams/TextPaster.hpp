// Paste delivery: one probe of the application in front (can it take a
// paste, where is its focused text element), and the paste itself (which
// shows a floating note when the probe says no).
#pragma once

#include <functional>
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

// What one probe found out about the application in front. A question the
// application did not answer in time counts as unknown (no focused element).
struct PasteProbe {
  // Whether the Paste item is enabled; none when that cannot be told.
  std::optional<bool> pasteMenuEnabled;
  // Whether a focused element that can take text exists.
  bool focusedTextElement = false;
  // The focused text element's frame; none without one.
  std::optional<ScreenRect> focusedElementFrame;
  // The application answered but shows no focused object at all (a browser
  // that keeps its pages off the accessibility bus): the paste is tried, and
  // counts only where what the application reads shows that a field took
  // the text; otherwise the words go to a note.
  bool focusHidden = false;

  // A disabled Paste item is final; the focus counts only when the menu
  // cannot tell.
  bool canPaste() const { return pasteMenuEnabled ? *pasteMenuEnabled : focusedTextElement || focusHidden; }
};

// Main thread only.
class TextPaster {
 public:
  virtual ~TextPaster() = default;
  // Switches the frontmost application's accessibility on.
  virtual void enableAccessibility() = 0;
  // Asks about the application in front, once; `done` runs in a later
  // main-queue job with the answer, within a bounded time however the
  // application behaves.
  virtual void probe(std::function<void(PasteProbe)> done) = 0;
  // Pastes into the application in front as the probe taken just before
  // allows, or shows the text in a note.
  virtual void paste(const std::string& text, const PasteProbe& probe) = 0;
  // Probes, then pastes or shows a note.
  virtual void paste(const std::string& text) = 0;
};

}  // namespace murmelo
