// Small helpers shared by the files that talk to the FFmpeg libraries.
#pragma once

#include <string>

namespace vocalith {

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int code);

// Sends the libraries' own messages to the package log (debug level) instead
// of standard error; installed once per process.
void installFfmpegLogRouting();

}  // namespace vocalith
