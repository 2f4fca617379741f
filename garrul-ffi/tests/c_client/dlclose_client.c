/*
 * Loads the library at run time, runs a self-test scenario (which starts the library's worker
 * threads), unloads it with dlclose and lives on: the library must stay mapped while its threads
 * live, so a host that unloads it is not crashed later by them.
 *
 * Usage: dlclose_client LIBRARY
 */
#include <dlfcn.h>
#include <garrul_ffi.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include "arguments.h"

typedef GarrulFfiByteBuffer (*FromBytes)(GarrulFfiBorrowedBytes, GarrulFfiCallStatus*);
typedef GarrulFfiByteBuffer (*RunScenario)(GarrulFfiByteBuffer, GarrulFfiCallStatus*);
typedef void (*BufferFree)(GarrulFfiByteBuffer, GarrulFfiCallStatus*);

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: garrul_ffi_dlclose_client [--] LIBRARY\n"
      "  runs a scenario through LIBRARY loaded at run time, unloads it and lives on\n";
  const char* library = NULL;
  int count = 0;
  const int call = client_read_arguments(argc, argv, usage, NULL, NULL, &library, 1, &count);
  if (call >= 0) return call;
  if (count < 1) {
    fprintf(stderr, "%s: LIBRARY is needed\n%s", argv[0], usage);
    return 2;
  }
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  FromBytes from_bytes = (FromBytes)dlsym(lib, "garrul_ffi_buffer_from_bytes");
  RunScenario run = (RunScenario)dlsym(lib, "garrul_ffi_fn_func_run_conformance_scenario");
  BufferFree buffer_free = (BufferFree)dlsym(lib, "garrul_ffi_buffer_free");
  if (!from_bytes || !run || !buffer_free) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  GarrulFfiCallStatus status = {0};
  GarrulFfiBorrowedBytes name = {3, (const uint8_t*)"S01"};
  GarrulFfiByteBuffer transcript = run(from_bytes(name, &status), &status);
  if (status.code != 0) {
    fprintf(stderr, "scenario failed with code %d\n", status.code);
    return 1;
  }
  buffer_free(transcript, &status);

  if (dlclose(lib) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  if (!dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
    fprintf(stderr, "the library was unloaded while its threads live\n");
    return 1;
  }
  /* The workers go on waiting for work meanwhile. */
  struct timespec pause = {0, 200 * 1000000L};
  nanosleep(&pause, NULL);
  return 0;
}
