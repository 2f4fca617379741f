// The application's presence on a Linux desktop: no main window and no
// taskbar entry of its own, running on when its last window closes; and its
// end, which tears nothing down.
#pragma once

#include "murmelo/seams/ApplicationPolicy.hpp"

namespace murmelo::ui {

// Main thread only, with a Qt GUI application.
class QtApplicationPolicy final : public ApplicationPolicy {
 public:
  void makeAccessory() override;
  // Leaves the event loop; the program then ends without destructors.
  void terminate() override;
};

// How main ends the process once the loop has returned: nothing is torn
// down (threads of the recorder, the transcriber and the bus stay as they are).
[[noreturn]] void endProcess(int status);

}  // namespace murmelo::ui
