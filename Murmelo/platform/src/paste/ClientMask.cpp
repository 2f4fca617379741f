/*
 * Inverts the connection's resource mask, which leaves the bits naming its client.
 */
#include "paste/ClientMask.hpp"

#include <X11/Xlibint.h>

namespace murmelo::platform {

XID clientBits(Display* display) { return ~display->resource_mask; }

}  // namespace murmelo::platform
