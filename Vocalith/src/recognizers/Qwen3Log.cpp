/*
 * Formats printf-style text into a string of the exact size and hands it to the process log, doing
 * none of that work when the level is off.
 */
#include "recognizers/Qwen3Log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vocalith::recognizers {

unilog::Logger qwen3Logger(const char* category) { return unilog::Logger("Vocalith", category); }

void logf(const unilog::Logger& logger, unilog::Level level, const char* format, ...) {
  if (!logger.isEnabled(level)) return;
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  // Measuring uses up an argument list, so the writing pass needs its own.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  logger.log(level, text);
}

}  // namespace vocalith::recognizers
