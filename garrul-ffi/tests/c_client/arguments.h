/*
 * What each client program does with its command line, as every program of the build does
 * (support/command_line.hpp, which C cannot include): --help or -h prints its usage on standard
 * output and ends with status 0; an argument it does not take is named, with the usage, on
 * standard error (status 2). "--" ends the options: every argument after it is an operand, even
 * one that begins with "-".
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

/* Returns 2 after naming `argument`, an option or an operand. */
static inline int client_wrong_call(const char* program, const char* argument, int option, const char* usage) {
  fprintf(stderr, "%s: %s '%s'\n%s", program, option ? "unknown option" : "unexpected argument", argument, usage);
  return 2;
}

/*
 * Reads argv[1] on: at most one of `flags` (a NULL-ended list, or NULL) into *flag (NULL when none
 * is given), and at most `max` operands into `operands`, their number into *count. Returns -1 to
 * go on, else the status to end with (after --help, or a wrong call).
 */
static inline int client_read_arguments(int argc, char** argv, const char* usage, const char* const* flags,
                                        const char** flag, const char** operands, int max, int* count) {
  int ended = 0;
  *count = 0;
  if (flag) *flag = NULL;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!ended && strcmp(argument, "--") == 0) {
      ended = 1;
      continue;
    }
    const int option = !ended && argument[0] == '-' && argument[1] != '\0';
    if (option && client_is_help(argument)) return client_help(usage);
    if (option) {
      int known = 0;
      for (const char* const* f = flags; f && *f; ++f) known = known || strcmp(*f, argument) == 0;
      if (!known || !flag || *flag) return client_wrong_call(argv[0], argument, 1, usage);
      *flag = argument;
    } else if (*count < max) {
      operands[(*count)++] = argument;
    } else {
      return client_wrong_call(argv[0], argument, 0, usage);
    }
  }
  return -1;
}

#endif
