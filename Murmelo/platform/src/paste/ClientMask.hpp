// The bits of a resource id that name the client which made it: the same
// for every client of a server. (Xlib keeps them in its private part, whose
// header defines min and max as macros: it stays in a file of its own.)
#pragma once

#include <X11/Xlib.h>

namespace murmelo::platform {

XID clientBits(Display* display);

}  // namespace murmelo::platform
