/* Built against an installed copy of the library: checks the contract it was compiled with. */
#include <stdio.h>

#include <garrul_ffi.h>

#define CHECK_CHECKSUM(checksum_name, checksum, result, name, params)                 \
  if (garrul_ffi_checksum_##checksum_name() != GARRUL_FFI_CHECKSUM_##checksum_name) { \
    fprintf(stderr, "checksum mismatch: %s\n", #checksum_name);                       \
    return 1;                                                                         \
  }

int main(void) {
  if (garrul_ffi_contract_version() != GARRUL_FFI_CONTRACT_VERSION) return 1;
  GARRUL_FFI_OPERATIONS(CHECK_CHECKSUM)
  GARRUL_FFI_CALLBACKS(CHECK_CHECKSUM)
  return 0;
}
