#include "client/Log.hpp"

namespace murmelo::garrul {

const unilog::Logger& clientLog() {
  // Never destroyed: the library's threads may still log through it while the process exits.
  static const auto* logger = new unilog::Logger("com.kelvra.murmelo", "garrul");
  return *logger;
}

}  // namespace murmelo::garrul
