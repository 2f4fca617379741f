// One checksum per operation, derived from the operation's entry in the interface definition
// (garrul_ffi.h). The header lists the value each entry had when it was last changed; a build
// whose header text and listed values disagree stops here, naming the value to list.

#include <cstdint>
#include <string_view>

#include "garrul_ffi.h"

namespace garrul::ffi {
namespace {

// FNV-1a over the signature text, folded to 16 bits.
constexpr std::uint16_t signature_checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 32;
  h ^= h >> 16;
  return static_cast<std::uint16_t>(h);
}

// Instantiated with both values, so that a mismatch shows the computed one in the diagnostic.
template <std::uint16_t Listed, std::uint16_t Computed>
constexpr bool checksum_is_current() {
  static_assert(Listed == Computed, "a checksum listed in garrul_ffi.h is stale: list the computed value");
  return true;
}

}  // namespace
}  // namespace garrul::ffi

#define GARRUL_FFI_SIGNATURE_(result, name, params) #result " " #name #params

#define GARRUL_FFI_DEFINE_CHECKSUM_(checksum_name, checksum, result, name, params)                               \
  static_assert(garrul::ffi::checksum_is_current<checksum, garrul::ffi::signature_checksum(                      \
                                                               GARRUL_FFI_SIGNATURE_(result, name, params))>()); \
  extern "C" GARRUL_FFI_API uint16_t garrul_ffi_checksum_##checksum_name(void) { return checksum; }

GARRUL_FFI_OPERATIONS(GARRUL_FFI_DEFINE_CHECKSUM_)
GARRUL_FFI_CALLBACKS(GARRUL_FFI_DEFINE_CHECKSUM_)
