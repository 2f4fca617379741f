// What Qt does not say to the X11 window manager: that a note is on every
// desktop and kept above the others and out of the task bar, and that a
// window brought up on the user's behalf (a menu choice, a command from the
// desktop) should be activated although no input event of ours led to it.
// Without an X11 display (the offscreen tests) these do nothing.
#pragma once

class QWidget;

namespace murmelo::ui::x11 {

// Before the window is first shown: on every desktop (sticky), above the
// others, out of the task bar and the pager. Main thread only.
void markStickyAndAbove(QWidget& window);

// Asks the window manager to activate the shown window, as a pager would
// (window managers grant those requests without a user time stamp).
void requestActivation(QWidget& window);

// Shows the window (a panel or window of the app), puts it in front and
// activates it.
void present(QWidget& window);

// Whether an XEmbed system tray owns its selection on the default screen.
bool systemTrayOwned();

}  // namespace murmelo::ui::x11
