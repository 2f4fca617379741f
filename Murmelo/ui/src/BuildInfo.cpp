/*
 * Returns build-time macros as strings; the version and feed URL have fallbacks here, while a
 * build without MURMELO_BUILD does not compile.
 */
#include "murmelo/ui/BuildInfo.hpp"

#include "murmelo_build_number.h"

#ifndef MURMELO_APP_VERSION
#define MURMELO_APP_VERSION "0.0.0"
#endif
#ifndef MURMELO_UPDATE_FEED_URL
#define MURMELO_UPDATE_FEED_URL ""
#endif

namespace murmelo::ui {

std::string appVersion() { return MURMELO_APP_VERSION; }
std::string buildNumber() { return MURMELO_BUILD; }
std::string updateFeedURL() { return MURMELO_UPDATE_FEED_URL; }

}  // namespace murmelo::ui
