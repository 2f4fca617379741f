// The clipboard at the app's end. The X server takes the selections a client
// owns with it when it goes; a clipboard manager of the freedesktop protocol
// (the owner of CLIPBOARD_MANAGER) keeps the clipboard when it is asked
// first, as toolkits ask in their teardown: ConvertSelection of
// CLIPBOARD_MANAGER to SAVE_TARGETS with the list of the clipboard's targets
// (its text once, as UTF8_STRING), while the paste's selection owner
// answers the manager's requests for each (large ones in pieces), until the
// manager says it is done or the bound has passed, when what it has not read
// yet is no longer sent. The primary selection has no such keeper: it goes
// with the process. Diagnostics go to the log category "ax".
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace murmelo::platform {

class SelectionServer;

// The longest the manager may take to read and keep the clipboard.
inline constexpr std::chrono::milliseconds kClipboardHandoverWait{5000};

enum class ClipboardHandover {
  notOwned,   // another client holds the clipboard, or nobody: nothing to hand over
  noManager,  // nobody owns CLIPBOARD_MANAGER
  saved,      // the manager said it keeps the clipboard, and read some of it whole
  refused,    // the manager said it could not, or read nothing whole
  timedOut,   // the manager said nothing within the bound
  noDisplay,  // no connection to the display
};

// What came of a handover: the manager's word, the formats offered it and
// those of them that reached it whole.
struct HandoverOutcome {
  ClipboardHandover result = ClipboardHandover::timedOut;
  std::vector<std::string> offered;
  std::vector<std::string> delivered;
};

// Hands what `server` holds on the clipboard over (none: no display). Main
// thread only, with a Qt GUI application whose event loop has returned (it
// runs the loop meanwhile).
ClipboardHandover handClipboardToManager(SelectionServer* server,
                                         std::chrono::milliseconds bound = kClipboardHandoverWait);

}  // namespace murmelo::platform
