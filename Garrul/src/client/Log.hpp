// The client's entries in the process log.
#pragma once

#include "unilog/Log.hpp"

namespace murmelo::garrul {

// Subsystem "com.kelvra.murmelo", category "garrul".
const unilog::Logger& clientLog();

}  // namespace murmelo::garrul
