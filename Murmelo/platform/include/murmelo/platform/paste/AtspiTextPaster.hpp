// Paste delivery on Linux. The probes ask the accessibility bus (AT-SPI)
// about the application that owns the active window: its Paste menu item,
// found below the active window's menu bar by its key binding (Control+V,
// or Control+Shift+V in terminals), enabled by its state; and the focused
// object in the active window, found by a bounded search, which can take
// text when it is editable or an entry, password text, text, terminal or
// combo box. An application that is not on the bus but has an active window
// is taken as a paste target without a frame (terminals often are not on
// it). Nothing is pasted into this application, the desktop window or a file
// manager: the text goes to a note. The paste keeps the
// clipboard (every format), puts the text there, releases held modifiers
// and presses the chord through XTest, and puts the clipboard back 0.2 s
// later. Diagnostics go to the log category "ax".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "murmelo/platform/paste/ClipboardKeeper.hpp"
#include "murmelo/platform/paste/PasteChord.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/seams/FloatingNotes.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/Permissions.hpp"
#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::platform {

class SyntheticKeys;

// Main thread only, with a Qt GUI application (the clipboard) running its
// event loop, which also serves the accessibility client's connection.
class AtspiTextPaster final : public TextPaster {
 public:
  AtspiTextPaster(X11Workspace& workspace, Permissions& permissions, FloatingNotes& notes, MainQueue& mainQueue);
  ~AtspiTextPaster() override;

  void enableAccessibility() override;
  std::optional<bool> isPasteMenuEnabled() override;
  bool hasFocusedTextElement() override;
  std::optional<ScreenRect> focusedElementFrame() override;
  void paste(const std::string& text) override;

  // An application is in front and it is neither this one, nor the desktop,
  // nor a file manager.
  bool canTargetFrontmostApp();
  // The chord the application in front pastes with.
  KeyChord chordForFrontmostApp();
  // From accessibility coordinates (origin at the top left of the first
  // screen, y down) to screen coordinates (origin at its bottom left, y up).
  static ScreenRect screenRect(double x, double y, double width, double height);
  bool restorePending() const { return clipboard_.restorePending(); }

 private:
  struct Probe;
  X11Workspace& workspace_;
  Permissions& permissions_;
  FloatingNotes& notes_;
  ClipboardKeeper clipboard_;
  std::unique_ptr<SyntheticKeys> keys_;
};

}  // namespace murmelo::platform
