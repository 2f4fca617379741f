// What Qt does not say to the X11 window manager: that a window is on every
// desktop, whether it is kept above the others and whether it is out of the
// task bar (and so out of the window list that Alt+Tab goes through), and
// that a window brought up on the user's behalf (a menu choice, a command
// from the desktop, a file chooser that closed) should be activated although
// no input event of ours led to it, or that one should not take the keyboard
// when it opens.
// Without an X11 display (the offscreen tests) these do nothing.
#pragma once

class QWidget;

namespace murmelo::ui::x11 {

enum class Stacking { normal, above };
enum class Listing { listed, unlisted };

// Before the window is first shown: on every desktop (sticky); above the
// others or among them; in the task bar and the pager, or out of them.
// Main thread only.
void markOnEveryDesktop(QWidget& window, Stacking stacking, Listing listing);
// The same, above the others and out of the task bar and the pager.
inline void markStickyAndAbove(QWidget& window) { markOnEveryDesktop(window, Stacking::above, Listing::unlisted); }

// Shows a window that opens without taking the keyboard (one with
// Qt::WA_ShowWithoutActivating). Qt gives it the user time 0, which most
// window managers read; under one that does not (fluxbox), which would give
// it the keyboard all the same, it accepts no input until it is up. After
// that it takes the keyboard as any window does, from a click or Alt+Tab.
// Main thread only.
void showWithoutTakingTheKeyboard(QWidget& window);

// Asks the window manager to activate the shown window, as a pager would
// (window managers grant those requests without a user time stamp).
void requestActivation(QWidget& window);

// Shows the window (a panel or window of the app), puts it in front and
// activates it.
void present(QWidget& window);

// Whether an XEmbed system tray owns its selection on the default screen.
bool systemTrayOwned();

}  // namespace murmelo::ui::x11
