/* A stand-in for a native text-normalisation library: it marks what it was
   given, so tests can see which function ran on which text. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* It has external linkage so that a test can read how often strings were handed back. */
int fake_free_count = 0;
static int32_t rule_count = 0;

static char* wrap(const char* prefix, const char* text) {
  /* This magic text stands for a library failure. */
  if (strcmp(text, "give null") == 0) return NULL;
  if (strcmp(text, "give bad utf8") == 0) return strdup("ok\xff");
  /* The 3 covers two brackets and the terminator: "N" and "abc" need 7 bytes for "N(abc)". */
  size_t n = strlen(prefix) + strlen(text) + 3;
  char* out = malloc(n);
  snprintf(out, n, "%s(%s)", prefix, text);
  return out;
}

char* nemo_normalize(const char* text) { return wrap("N", text); }
char* nemo_normalize_sentence(const char* text) { return wrap("S", text); }
char* nemo_normalize_sentence_with_max_span(const char* text, int32_t span) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "M%d", (int)span);
  return wrap(prefix, text);
}
void nemo_free_string(char* text) {
  /* Null counts too, since the count rises before free. */
  ++fake_free_count;
  free(text);
}
const char* nemo_version(void) { return "fake-1.0"; }
void nemo_add_rule(const char* a, const char* b) {
  if (a && b) ++rule_count;
}
int32_t nemo_remove_rule(const char* a) {
  /* The text of the rule is not compared: whatever non-null rule is named, one comes off the
     count. */
  if (rule_count > 0 && a) {
    --rule_count;
    return 1;
  }
  return 0;
}
void nemo_clear_rules(void) { rule_count = 0; }
int32_t nemo_rule_count(void) { return rule_count; }
