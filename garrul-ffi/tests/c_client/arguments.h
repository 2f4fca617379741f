/*
 * What each client program does with its command line: --help or -h prints its usage on standard
 * output and ends with status 0; an argument it does not take is named, with the usage, on
 * standard error (status 2).
 */
#ifndef GARRUL_FFI_TEST_CLIENT_ARGUMENTS_H
#define GARRUL_FFI_TEST_CLIENT_ARGUMENTS_H

#include <stdio.h>
#include <string.h>

static inline int client_is_help(const char* argument) {
  return strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0;
}

/* Returns 0 after printing the usage, for `return client_help(...)`. */
static inline int client_help(const char* usage) {
  fputs(usage, stdout);
  return 0;
}

/* Returns 2 after naming `argument`. */
static inline int client_wrong_call(const char* program, const char* argument, const char* usage) {
  fprintf(stderr, "%s: %s '%s'\n%s", program, argument[0] == '-' ? "unknown option" : "unexpected argument", argument,
          usage);
  return 2;
}

#endif
