/*
 * Requests X selections and collects the replies over a display connection of its own. The
 * constructor makes a window that is never mapped and serves as the requestor. ask() sends a
 * request and returns without the reply; answers() takes in the events that have arrived, so
 * callers poll it.
 */
#include "support/SelectionRequestor.hpp"

#include <X11/Xlib.h>

namespace murmelo::platform::testing {

SelectionRequestor::SelectionRequestor() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSync(display_, False);
}

SelectionRequestor::~SelectionRequestor() {
  if (display_) XCloseDisplay(display_);
}

void SelectionRequestor::ask(const std::string& selection, const std::string& target) {
  if (!display_) return;
  XConvertSelection(display_, XInternAtom(display_, selection.c_str(), False),
                    XInternAtom(display_, target.c_str(), False), XInternAtom(display_, "MURMELO_TEST", False), window_,
                    CurrentTime);
  XFlush(display_);
}

const std::vector<std::string>& SelectionRequestor::answers() {
  // XNextEvent blocks on an empty queue, hence the XPending check.
  while (display_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) {
      answers_.push_back("<none>");
      continue;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display_, window_, event.xselection.property, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    // The count is in items, which are bytes at format 8 alone; other formats give an empty
    // string.
    answers_.emplace_back(data ? reinterpret_cast<const char*>(data) : "", format == 8 ? count : 0);
    if (data) XFree(data);
  }
  return answers_;
}

}  // namespace murmelo::platform::testing
