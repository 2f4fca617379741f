/*
 * A plain C client of libgarrul_ffi: checks the contract like the program does on first use,
 * then runs every self-test scenario through the exported interface and checks its transcript.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arguments.h"
#include "garrul_ffi.h"

/* Counted rather than fatal, so one run reports every mismatch; main turns a nonzero count into
   status 1. */
static int failures = 0;

/* The do/while makes the expansion a single statement, usable after an unbraced if. The arguments
   after cond are a printf format and its values, evaluated only when cond is false. */
#define EXPECT(cond, ...)                    \
  do {                                       \
    if (!(cond)) {                           \
      fprintf(stderr, "FAILED %s: ", #cond); \
      fprintf(stderr, __VA_ARGS__);          \
      fprintf(stderr, "\n");                 \
      ++failures;                            \
    }                                        \
  } while (0)

/* Starts at code 0, which this client reads as success, with an empty error buffer. */
static GarrulFfiCallStatus fresh_status(void) {
  GarrulFfiCallStatus s;
  memset(&s, 0, sizeof s);
  return s;
}

/* Copies t without its NUL into a buffer made by the library. run passes that buffer straight to
   the scenario call and does not free it afterwards. */
static GarrulFfiByteBuffer text(const char* t) {
  GarrulFfiCallStatus status = fresh_status();
  GarrulFfiBorrowedBytes bytes = {(int32_t)strlen(t), (const uint8_t*)t};
  GarrulFfiByteBuffer b = garrul_ffi_buffer_from_bytes(bytes, &status);
  if (status.code != 0) abort();
  return b;
}

/* The buffer's bytes as a NUL-terminated copy; the buffer is freed. */
static char* take(GarrulFfiByteBuffer b) {
  /* One byte more than the length, so an empty buffer still gives a valid empty string. */
  char* out = malloc(b.length + 1);
  if (b.length) memcpy(out, b.data, b.length);
  out[b.length] = '\0';
  GarrulFfiCallStatus status = fresh_status();
  garrul_ffi_buffer_free(b, &status);
  return out;
}

/* Counts line feeds, not pieces of text: "a\nb" gives 1. check_scenario therefore also requires a
   final line feed, without which the last line would go uncounted. */
static size_t count_lines(const char* t) {
  size_t n = 0;
  for (; *t; ++t) n += *t == '\n';
  return n;
}

/* Line i (from 0), as a fresh string. */
static char* line_at(const char* t, size_t i) {
  while (i > 0 && *t) {
    if (*t++ == '\n') --i;
  }
  const char* end = strchr(t, '\n');
  size_t len = end ? (size_t)(end - t) : strlen(t);
  char* out = malloc(len + 1);
  memcpy(out, t, len);
  out[len] = '\0';
  return out;
}

/* Searches one line only, so the same text in another event cannot satisfy the check. */
static int line_contains(const char* t, size_t i, const char* needle) {
  char* line = line_at(t, i);
  int found = strstr(line, needle) != NULL;
  free(line);
  return found;
}

/* Compares the whole line, so key order and spacing count too; the actual line is printed on a
   mismatch. */
static int line_is(const char* t, size_t i, const char* expected) {
  char* line = line_at(t, i);
  int same = strcmp(line, expected) == 0;
  if (!same) fprintf(stderr, "line %zu is %s\n", i, line);
  free(line);
  return same;
}

/* Runs a scenario; the transcript, or NULL with the failure text in *error. */
static char* run(const char* name, char** error) {
  GarrulFfiCallStatus status = fresh_status();
  GarrulFfiByteBuffer out = garrul_ffi_fn_func_run_conformance_scenario(text(name), &status);
  *error = NULL;
  /* On failure the text comes from the status and out is left unused. Either string is the
     caller's to free. */
  if (status.code != 0) {
    *error = take(status.error_buf);
    return NULL;
  }
  return take(out);
}

static void on_event(uint64_t listener, GarrulFfiByteBuffer event_json, void* out_return, GarrulFfiCallStatus* status) {
  (void)listener;
  (void)out_return;
  /* The callback owns the event buffer: take frees it, and the copy it returns is discarded. */
  free(take(event_json));
  status->code = 0;
}
static void free_listener(uint64_t listener) { (void)listener; }

/* Uses only the first of the five values in each list entry, pasting it into both a function name
   and a constant name. The semicolon is part of the macro because the list is expanded without
   separators here. */
#define CHECK_CHECKSUM(checksum_name, checksum, result, name, params) \
  EXPECT(garrul_ffi_checksum_##checksum_name() == GARRUL_FFI_CHECKSUM_##checksum_name, "%s", #checksum_name);

static void check_contract(void) {
  EXPECT(garrul_ffi_contract_version() == 29u, "contract version %u", garrul_ffi_contract_version());
  GARRUL_FFI_OPERATIONS(CHECK_CHECKSUM)
  GARRUL_FFI_CALLBACKS(CHECK_CHECKSUM)
  static const GarrulFfiNativeSessionListenerVTable table = {on_event, free_listener};
  /* Both slots are filled, since register_vtable refuses a table with a null one. */
  garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
}

static void check_scenario(const char* name, const char* t) {
  size_t n = count_lines(t);
  /* The length test comes first because an empty transcript has no last character to read. */
  EXPECT(strlen(t) > 0 && t[strlen(t) - 1] == '\n', "%s: transcript ends with a line feed", name);
  if (!strcmp(name, "S01")) {
    EXPECT(n == 5, "S01: %zu lines", n);
    EXPECT(line_contains(t, 1, "\"text\":\"Hel\""), "S01 delta");
    EXPECT(line_contains(t, 4, "\"type\":\"turn_finished\",\"seq\":5,\"result\":{\"type\":\"ok\"}"), "S01 finish");
  } else if (!strcmp(name, "S02")) {
    EXPECT(n == 3, "S02: %zu lines", n);
    EXPECT(line_contains(t, 1, "\"text\":\"one\""), "S02 delta");
    EXPECT(line_contains(t, 2, "\"result\":{\"type\":\"user_interrupted\"}"), "S02 finish");
  } else if (!strcmp(name, "S03")) {
    EXPECT(n == 2, "S03: %zu lines", n);
    EXPECT(line_is(t, 0,
                   "{\"type\":\"model_changed\",\"seq\":1,\"model\":{\"provider\":\"claude\",\"model\":\"sonnet\"}}"),
           "S03");
    EXPECT(line_is(t, 1, "{\"type\":\"turn_finished\",\"seq\":2,\"result\":{\"type\":\"ok\"}}"), "S03 finish");
  } else if (!strcmp(name, "S04")) {
    EXPECT(n == 2, "S04: %zu lines", n);
    EXPECT(line_is(t, 0,
                   "{\"type\":\"effort_changed\",\"seq\":1,\"effort\":{\"provider\":\"claude\",\"effort\":\"high\"}}"),
           "S04");
  } else if (!strcmp(name, "S05")) {
    EXPECT(n == 6, "S05: %zu lines", n);
    EXPECT(line_contains(t, 1, "\"name\":\"Read\",\"input\":{\"file\":\"README.md\"}"), "S05 tool use");
    EXPECT(line_contains(t, 2, "\"output\":\"contents\",\"is_error\":false"), "S05 tool result");
    EXPECT(line_contains(t, 4, "\"text\":\"Done\""), "S05 answer");
  } else if (!strcmp(name, "S06")) {
    EXPECT(n == 5, "S06: %zu lines", n);
    EXPECT(line_contains(t, 3, "\"text\":\"second\""), "S06");
  } else if (!strcmp(name, "S07")) {
    EXPECT(n == 6, "S07: %zu lines", n);
    EXPECT(line_contains(t, 2, "\"error\":{\"type\":\"provider\",\"message\":\"mock failure\"}"), "S07 failure");
    EXPECT(line_contains(t, 4, "\"seq\":5") && line_contains(t, 4, "\"text\":\"recovered\""), "S07 recovery");
    EXPECT(line_contains(t, 5, "\"seq\":6,\"result\":{\"type\":\"ok\"}"), "S07 finish");
  } else if (!strcmp(name, "S08")) {
    EXPECT(n == 6, "S08: %zu lines", n);
    /* Summary lines have their keys in alphabetical order, unlike the event lines, which begin
       with type. */
    EXPECT(line_is(t, 5, "{\"matches\":true,\"message_count\":1,\"type\":\"persist_reload\"}"), "S08 summary");
  } else if (!strcmp(name, "S09")) {
    EXPECT(n == 2, "S09: %zu lines", n);
    EXPECT(line_is(t, 0, "{\"ok\":true,\"type\":\"manager_create\"}"), "S09 create");
    EXPECT(line_is(t, 1, "{\"error\":true,\"type\":\"manager_capacity\"}"), "S09 capacity");
  } else if (!strcmp(name, "S10")) {
    EXPECT(n == 3, "S10: %zu lines", n);
    EXPECT(line_contains(t, 0, "{\"type\":\"created\",\"session_id\":\""), "S10 created");
    EXPECT(line_contains(t, 1, "{\"type\":\"changed\",\"session_id\":\""), "S10 changed");
    EXPECT(line_contains(t, 2, "{\"type\":\"destroyed\",\"session_id\":\""), "S10 destroyed");
    char* a = line_at(t, 0);
    char* c = line_at(t, 2);
    /* The two lines differ in type, so they are compared from session_id to their end. */
    EXPECT(strcmp(strstr(a, "session_id"), strstr(c, "session_id")) == 0, "S10 one session");
    free(a);
    free(c);
  } else if (!strcmp(name, "S11")) {
    EXPECT(n == 3, "S11: %zu lines", n);
    char expected[256] = "\"seq\":2,\"id\":";
    EXPECT(line_contains(t, 1, expected), "S11 merged delta keeps the first seq");
    char digits[128] = "\"text\":\"";
    /* Appends 00 to 49, two digits each. With the 8 characters before them, the closing quote and
       the NUL that makes 110 bytes, within the 128 of digits. */
    for (int i = 0; i < 50; ++i) sprintf(digits + strlen(digits), "%02d", i);
    strcat(digits, "\"");
    EXPECT(line_contains(t, 1, digits), "S11 merged text");
    /* The fifty deltas take seq 2 to 51 although they are merged into one line, so the finish has
       52 on the third line. */
    EXPECT(line_contains(t, 2, "\"seq\":52"), "S11 finish numbered after every delta");
  } else if (!strcmp(name, "S12")) {
    EXPECT(n == 52, "S12: %zu lines", n);
    EXPECT(line_contains(t, 50, "\"text\":\"49\""), "S12 last delta");
  } else if (!strcmp(name, "S13")) {
    EXPECT(n == 1, "S13: %zu lines", n);
    EXPECT(line_is(t, 0, "{\"event_count\":9,\"matches\":true,\"type\":\"provider_polymorphism\"}"), "S13");
  } else if (!strcmp(name, "S14")) {
    EXPECT(n == 6, "S14: %zu lines", n);
    EXPECT(line_contains(t, 2, "\"seq\":3,\"result\":{\"type\":\"user_interrupted\"}"), "S14 interrupted");
    /* The first turn ends with seq 3, and the second goes on from there instead of starting again
       at 1. */
    EXPECT(line_contains(t, 3, "\"seq\":4"), "S14 second turn numbered after the first");
    EXPECT(line_contains(t, 4, "\"text\":\"after interrupt\""), "S14 second turn");
    EXPECT(line_contains(t, 5, "\"result\":{\"type\":\"ok\"}"), "S14 finish");
  } else if (!strcmp(name, "S15")) {
    EXPECT(n == 4, "S15: %zu lines", n);
    /* The raw event is a JSON string inside JSON, so its quotes are escaped once for JSON and
       again for C. */
    EXPECT(line_is(t, 0,
                   "{\"type\":\"unknown_stream_event\",\"seq\":1,\"raw\":\"{\\\"type\\\":\\\"future_event\\\","
                   "\\\"payload\\\":{\\\"ok\\\":true}}\"}"),
           "S15 raw event");
    EXPECT(line_contains(t, 2, "\"text\":\"still ok\""), "S15 text");
  }
}

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: garrul_ffi_c_client\n"
      "  checks the library's contract and runs every self-test scenario through its C interface\n";
  int count = 0;
  /* With no flags and room for no operands, everything but help and a lone "--" ends with status
     2. The null operands array is never written, as the maximum is 0. */
  const int call = client_read_arguments(argc, argv, usage, NULL, NULL, NULL, 0, &count);
  if (call >= 0) return call;
  check_contract();
  for (int i = 1; i <= 15; ++i) {
    char name[8];
    snprintf(name, sizeof name, "S%02d", i);
    char* error = NULL;
    char* t = run(name, &error);
    EXPECT(t != NULL, "%s failed: %s", name, error ? error : "");
    /* A failed run has no transcript to check; the loop goes on to the next scenario, and free
       accepts the null pointer left over. */
    if (t) check_scenario(name, t);
    free(t);
    free(error);
  }
  /* Names must match exactly: s01 differs in case, S1 lacks the zero, and S16 is one past the
     last. */
  const char* unknown[] = {"s01", "S1", "S16", ""};
  for (size_t i = 0; i < sizeof unknown / sizeof *unknown; ++i) {
    char* error = NULL;
    char* t = run(unknown[i], &error);
    char expected[128];
    snprintf(expected, sizeof expected, "run conformance scenario %s: unknown conformance scenario: %s", unknown[i],
             unknown[i]);
    /* The order matters: error is tested before strcmp reads it. */
    EXPECT(t == NULL && error && strcmp(error, expected) == 0, "unknown name [%s] gave [%s]", unknown[i],
           error ? error : "(none)");
    free(t);
    free(error);
  }
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  /* The count itself is not returned: where a status keeps only 8 bits, 256 failures would look
     like success. */
  return failures ? 1 : 0;
}
