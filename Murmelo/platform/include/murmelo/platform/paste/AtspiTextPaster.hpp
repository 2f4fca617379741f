// Paste delivery on Linux. One probe per dictation asks the accessibility
// bus (AT-SPI) about the application that owns the active window, from a
// thread of its own and within a bounded time: its Paste menu item, found
// below the active window's menu bar by its key binding (Control+V, or
// Control+Shift+V in terminals), enabled by its state; and the focused
// object in the active window, which can take text when it is editable or an
// entry, password text, text, terminal or combo box. An application on the
// bus that does not answer in time counts as unknown: no focused object, so
// the text goes to a note. One that answers but shows no focused object at
// all (a browser that keeps its pages off the bus) gets the paste, which
// counts only as ClipboardKeeper's PasteRead::field does. An application that is not on the bus but has an
// active window is taken as a paste target without a frame (terminals often
// are not on it). Nothing is pasted into this application, the desktop
// window or a file manager: the text goes to a note. The paste keeps the
// clipboard and the primary selection (every format), puts the text on both
// (ClipboardKeeper), releases held modifiers and presses the application's
// chord through XTest once the text is served (Control+V; Control+Shift+V in
// terminals, Shift+Insert in xterm, Control+Alt+V in rxvt-unicode), and puts
// both back once the application's process has read it and gone quiet. The
// keys go only to the window the probe was about: when another is in front
// by then, or when that window's process reads neither selection within the
// read wait (the keys reached a grab, or mean something else there), the
// text goes to a note. The main thread never waits for the bus. Diagnostics
// go to the log category "ax".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/platform/paste/ClipboardKeeper.hpp"
#include "murmelo/platform/paste/PasteChord.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/seams/FloatingNotes.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/Permissions.hpp"
#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::platform {

class AccessibilityBus;
class SyntheticKeys;

// How long a probe may wait for the application in front to answer.
inline constexpr std::chrono::milliseconds kPasteProbeBudget{1000};
// At an end within a bound: what is left for handing the clipboard to a
// clipboard manager and serving it after that.
inline constexpr std::chrono::milliseconds kEndHandoverShare{1200};

// Main thread only, with a Qt GUI application (the clipboard) running its
// event loop.
class AtspiTextPaster final : public TextPaster {
 public:
  AtspiTextPaster(X11Workspace& workspace, Permissions& permissions, FloatingNotes& notes, MainQueue& mainQueue,
                  std::chrono::milliseconds probeBudget = kPasteProbeBudget);
  ~AtspiTextPaster() override;

  void enableAccessibility() override;
  void probe(std::function<void(PasteProbe)> done) override;
  void paste(const std::string& text, const PasteProbe& probe) override;
  void paste(const std::string& text) override;

  // An application is in front and it is neither this one, nor the desktop,
  // nor a file manager.
  bool canTargetFrontmostApp();
  // The chord the application in front pastes with (the last probe tells
  // whether its focused object is a terminal).
  KeyChord chordForFrontmostApp();
  // From accessibility coordinates (origin at the top left of the first
  // screen, y down) to screen coordinates (origin at its bottom left, y up).
  static ScreenRect screenRect(double x, double y, double width, double height);
  bool restorePending() const { return clipboard_.restorePending(); }
  // For the app's end, once its event loop has returned: the pastes begun
  // finish and the person's contents come back (ClipboardKeeper::
  // finishPastes), then the clipboard goes to a clipboard manager of the
  // freedesktop protocol when there is one and stays served until a manager
  // has read it (ClipboardKeeper::handClipboardToManager). False when a
  // paste did not finish in time.
  // Words of such a paste that reach nobody are left on the clipboard instead
  // of a note, which would close with the app.
  // With `until`, all of that is over by then (about: the claims of pastes
  // cut short and of words left on the clipboard take milliseconds): the
  // pastes until kEndHandoverShare before it, then are cut short
  // (ClipboardKeeper::cutPastesShort), the handover and the serving in what
  // is left; without, each wait within its own bound.
  bool finishPastes(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // For the app's end, before finishPastes: words that reached no paste and
  // nobody would see otherwise (those of a rewrite the end cut off).
  // finishPastes leaves them on the clipboard once the pastes are over, after
  // the words of pastes nobody read, one per line.
  void keepAtEnd(std::string text);

 private:
  struct Pending;
  // Where the words of a paste that did not happen go: a note, or at the
  // app's end the clipboard.
  void keepUnpasted(const std::string& text);
  // The chord of a terminal known by its window class or desktop entry.
  std::optional<KeyChord> terminalChordByWindow();

  X11Workspace& workspace_;
  Permissions& permissions_;
  FloatingNotes& notes_;
  MainQueue& mainQueue_;
  std::chrono::milliseconds probeBudget_;
  ClipboardKeeper clipboard_;
  std::unique_ptr<SyntheticKeys> keys_;
  std::unique_ptr<AccessibilityBus> bus_;
  // Whether the last probe found a terminal focused, and in which process.
  std::int64_t lastProbedProcess_ = 0;
  bool lastProbeFoundTerminal_ = false;
  // The active window when the last probe was taken, until a paste uses it.
  std::optional<std::uint64_t> probedWindow_;
  bool ending_ = false;
  // At the end, the pastes' share of it is over.
  bool pastesOver_ = false;
  // The words of every paste that reached nobody at the end, one per line:
  // each is added to those before, which it would otherwise replace.
  std::string unpastedAtEnd_;
  std::vector<std::string> keptAtEnd_;
  std::shared_ptr<AtspiTextPaster*> self_;
};

}  // namespace murmelo::platform
