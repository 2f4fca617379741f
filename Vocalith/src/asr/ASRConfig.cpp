/*
 * Hands out one shared, immutable default per config type, built on the first call.
 */
#include "vocalith/asr/ASRConfig.hpp"

namespace vocalith {

const TdtConfig& TdtConfig::defaultConfig() {
  static const TdtConfig config;
  return config;
}

const ASRConfig& ASRConfig::defaultConfig() {
  static const ASRConfig config;
  return config;
}

}  // namespace vocalith
