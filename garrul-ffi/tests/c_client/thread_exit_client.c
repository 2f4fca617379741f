/*
 * A host that ends every library thread calling into it, as an interpreter does to threads that
 * call it while it shuts down: each listener callback on a thread other than the main one calls
 * pthread_exit. The library must let those threads go quietly, and the host must then exit with
 * its own status, without an abort.
 */
#include <garrul_ffi.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "arguments.h"

static pthread_t g_main;
static atomic_int g_ended;

static void end_if_not_main(void) {
  if (!pthread_equal(pthread_self(), g_main)) {
    atomic_fetch_add(&g_ended, 1);
    pthread_exit(NULL);
  }
}

static void on_event(uint64_t listener, GarrulFfiByteBuffer event_json, void* out_return,
                     GarrulFfiCallStatus* out_status) {
  (void)listener;
  (void)out_return;
  (void)out_status;
  GarrulFfiCallStatus status = {0};
  garrul_ffi_buffer_free(event_json, &status);
  end_if_not_main();
}

static void free_listener(uint64_t listener) {
  (void)listener;
  end_if_not_main();
}

static GarrulFfiByteBuffer text(const char* s) {
  GarrulFfiCallStatus status = {0};
  GarrulFfiBorrowedBytes bytes = {(int32_t)strlen(s), (const uint8_t*)s};
  return garrul_ffi_buffer_from_bytes(bytes, &status);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: garrul_ffi_thread_exit_client\n"
      "  ends every library thread that calls into it, and must then exit with its own status\n";
  int count = 0;
  const int call = client_read_arguments(argc, argv, usage, NULL, NULL, NULL, 0, &count);
  if (call >= 0) return call;
  g_main = pthread_self();
  static const GarrulFfiNativeSessionListenerVTable table = {on_event, free_listener};
  garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
  GarrulFfiCallStatus status = {0};
  GarrulFfiNativeEphemeralManager* manager = garrul_ffi_fn_func_new_mock_ephemeral_manager(text(""), &status);
  if (status.code != 0 || !manager) {
    fprintf(stderr, "no manager\n");
    return 1;
  }
  /* Turns whose events reach the listener on the library's worker threads. */
  for (uint64_t listener = 1; listener <= 3; ++listener) {
    GarrulFfiNativeEphemeralManager* self = garrul_ffi_fn_clone_nativeephemeralmanager(manager, &status);
    garrul_ffi_fn_method_nativeephemeralmanager_send(self, text("What is one plus two?"), listener, &status);
    if (status.code != 0) {
      fprintf(stderr, "send failed\n");
      return 1;
    }
  }
  /* Generous: a loaded machine may take a while to run the turns. */
  for (int i = 0; i < 3000 && atomic_load(&g_ended) == 0; ++i) sleep_ms(10);
  if (atomic_load(&g_ended) == 0) {
    fprintf(stderr, "no callback arrived on a worker thread\n");
    return 1;
  }
  sleep_ms(200);
  return 0;
}
