/*
 * Turns FFmpeg error codes into text and routes its log output into the application's logger, for
 * the whole process once installed.
 */
#include "audio/FfmpegSupport.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means FFmpeg has no description for the code, so the number is given.
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

namespace {

void logCallback(void* context, int level, const char* format, va_list args) {
  // In FFmpeg higher levels are less severe, so this keeps warnings and worse.
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int printPrefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
  std::string message(line);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) return;
  static const AppLogger logger("FFmpeg");
  logger.debug(message);
}

}  // namespace

void installFfmpegLogRouting() {
  static std::once_flag once;
  // The callback is global to FFmpeg, so repeated or concurrent calls install it once.
  std::call_once(once, [] { av_log_set_callback(logCallback); });
}

}  // namespace vocalith
