/*
 * A C host that runs one turn on a Claude ephemeral manager, frees the manager and exits at once,
 * twenty times over, each run a process of its own: every run must exit with status 0, and leave
 * no temporary folder of the manager behind. No callback may reach a run after its free returned:
 * the listener is released by then, and a callback made while the run exits would find its
 * table gone.
 *
 * With --mid-turn, each run exits while the answer of a long turn streams instead (once its first
 * content has come), without freeing anything: no callback may come once the library's exit handler
 * has run, although the turn ends then. (Until then callbacks may still come, as garrul_ffi.h
 * says: the run marks its exit from a handler registered before the library's, which therefore
 * runs after it.) With --quick-exit, the same with quick_exit, which runs the library's exit
 * handlers but no other teardown: the agent ends and the folders go all the same.
 *
 * With --free-mid-turn, each run cancels its turn while the answer streams, frees the manager and
 * ends at once with _exit, which runs no exit handler at all: the free alone has removed the
 * manager's folders by the time it returns.
 *
 * Usage: garrul_ffi_exit_client [--mid-turn | --quick-exit | --free-mid-turn] AGENT_PROGRAM [TEXT]
 * (the mock agent, or the real one with the environment that sends it to the model API's
 * stand-in; TEXT is the turn's prompt, by default one the mock agent answers at length while the
 * turn is cut). It prints how long the runs took.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <garrul_ffi.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "arguments.h"

enum { kRuns = 20, kAtOnce = 4 };
/* Only a run that never ends misses this, also on a busy machine. */
static const int kTurnSeconds = 300;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_answer_events; /* the answer's content: messages appended, text added */
static int g_finished;      /* 1: ok, -1: another result */
static int g_frees;
static char g_last[512];
/* Set by an exit handler that runs after the library's. */
static volatile sig_atomic_t g_exiting;

static void mark_exiting(void) { g_exiting = 1; }

/* A callback once the run has begun to exit: the run ends with a status of its own. */
static void refuse_if_exiting(void) {
  if (g_exiting) {
    static const char text[] = "a callback came while the host exited\n";
    if (write(2, text, sizeof text - 1) < 0) _exit(3);
    _exit(3);
  }
}

static void on_event(uint64_t listener, GarrulFfiByteBuffer event_json, void* out_return,
                     GarrulFfiCallStatus* out_status) {
  (void)listener;
  (void)out_return;
  refuse_if_exiting();
  pthread_mutex_lock(&g_mutex);
  size_t n = event_json.length < sizeof g_last - 1 ? (size_t)event_json.length : sizeof g_last - 1;
  memcpy(g_last, event_json.data, n);
  g_last[n] = '\0';
  if ((strstr(g_last, "\"type\":\"message_appended\"") && strstr(g_last, "\"role\":\"assistant\"")) ||
      (strstr(g_last, "\"type\":\"message_updated\"") && strstr(g_last, "\"delta\":{\"type\":\"text\""))) {
    ++g_answer_events;
    pthread_cond_broadcast(&g_changed);
  }
  if (strstr(g_last, "\"type\":\"turn_finished\"")) {
    g_finished = strstr(g_last, "\"result\":{\"type\":\"ok\"}") ? 1 : -1;
    pthread_cond_broadcast(&g_changed);
  }
  pthread_mutex_unlock(&g_mutex);
  GarrulFfiCallStatus status = {0};
  garrul_ffi_buffer_free(event_json, &status);
  out_status->code = 0;
}

static void free_listener(uint64_t listener) {
  (void)listener;
  refuse_if_exiting();
  pthread_mutex_lock(&g_mutex);
  ++g_frees;
  pthread_mutex_unlock(&g_mutex);
}

static GarrulFfiByteBuffer text(const char* s) {
  GarrulFfiCallStatus status = {0};
  GarrulFfiBorrowedBytes bytes = {(int32_t)strlen(s), (const uint8_t*)s};
  return garrul_ffi_buffer_from_bytes(bytes, &status);
}

/* Waits until `ready` holds (under g_mutex), at most kTurnSeconds. */
static void wait_until(int (*ready)(void)) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kTurnSeconds;
  pthread_mutex_lock(&g_mutex);
  while (!ready() && pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) == 0) {
  }
  pthread_mutex_unlock(&g_mutex);
}
static int finished(void) { return g_finished != 0; }
/* The answer has begun to stream, or the turn ended without it. */
static int answering(void) { return g_answer_events > 0 || g_finished != 0; }

enum Mode { kAfterTurn, kMidTurn, kQuickExit, kFreeMidTurn };
static const char* const kModeNames[] = {"after-turn", "mid-turn", "quick-exit", "free-mid-turn"};

/* One run: its status is the process's exit status. */
static int one_run(const char* program, const char* prompt, enum Mode mode) {
  static const GarrulFfiNativeSessionListenerVTable table = {on_event, free_listener};
  /* Registered before the library registers its own (with the callback table), so they run after. */
  atexit(mark_exiting);
  at_quick_exit(mark_exiting);
  garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
  char executable[4096];
  snprintf(executable, sizeof executable, "{\"type\":\"path\",\"path\":\"%s\"}", program);
  GarrulFfiCallStatus status = {0};
  GarrulFfiNativeEphemeralManager* manager =
      garrul_ffi_fn_func_new_claude_ephemeral_manager(text(executable), text(""), &status);
  if (status.code != 0) {
    fprintf(stderr, "no manager\n");
    return 1;
  }
  GarrulFfiNativeEphemeralManager* self = garrul_ffi_fn_clone_nativeephemeralmanager(manager, &status);
  GarrulFfiNativeTurnHandle* turn = garrul_ffi_fn_method_nativeephemeralmanager_send(self, text(prompt), 1, &status);
  if (status.code != 0) {
    fprintf(stderr, "send failed\n");
    return 1;
  }
  if (mode != kAfterTurn) {
    wait_until(answering);
    pthread_mutex_lock(&g_mutex);
    const int answer = g_answer_events, ended = g_finished;
    pthread_mutex_unlock(&g_mutex);
    if (!answer || ended) {
      fprintf(stderr, "the run did not exit while the answer streamed: %s\n", answer ? "the turn had ended" : g_last);
      return 1;
    }
    if (mode == kMidTurn) exit(0);
    if (mode == kQuickExit) quick_exit(0);
    GarrulFfiNativeTurnHandle* cancelling = garrul_ffi_fn_clone_nativeturnhandle(turn, &status);
    garrul_ffi_fn_method_nativeturnhandle_cancel(cancelling, &status);
    garrul_ffi_fn_free_nativeturnhandle(turn, &status);
    garrul_ffi_fn_free_nativeephemeralmanager(manager, &status);
    _exit(status.code == 0 ? 0 : 1);
  }
  wait_until(finished);
  if (g_finished != 1) {
    fprintf(stderr, "the turn did not finish ok: %s\n", g_last);
    return 1;
  }
  garrul_ffi_fn_free_nativeturnhandle(turn, &status);
  garrul_ffi_fn_free_nativeephemeralmanager(manager, &status);
  pthread_mutex_lock(&g_mutex);
  const int frees = g_frees;
  pthread_mutex_unlock(&g_mutex);
  if (frees != 1) {
    fprintf(stderr, "the listener was released %d times when the manager's free returned\n", frees);
    return 1;
  }
  return 0;
}

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Whether `folder` holds a folder of an ephemeral manager. */
static int holds_manager_folders(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  int found = 0;
  for (struct dirent* e; (e = readdir(dir)) != NULL;) found |= strncmp(e->d_name, "garrul-ephemeral-", 17) == 0;
  closedir(dir);
  return found;
}

static void remove_folder(const char* folder) {
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", folder);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--one-run") == 0) {
    for (int m = kAfterTurn; m <= kFreeMidTurn; ++m) {
      if (strcmp(argv[2], kModeNames[m]) == 0) return one_run(argv[3], argv[4], (enum Mode)m);
    }
    return 2;
  }
  static const char usage[] =
      "usage: garrul_ffi_exit_client [--mid-turn | --quick-exit | --free-mid-turn] [--] AGENT_PROGRAM [TEXT]\n"
      "  twenty runs of one turn each: exiting at once after freeing the manager, or (--mid-turn)\n"
      "  while the answer streams, (--quick-exit) with quick_exit, (--free-mid-turn) freeing the\n"
      "  manager while the answer streams\n";
  static const char* const flags[] = {"--mid-turn", "--quick-exit", "--free-mid-turn", NULL};
  const char* flag = NULL;
  const char* operands[2] = {NULL, NULL};
  int count = 0;
  const int call = client_read_arguments(argc, argv, usage, flags, &flag, operands, 2, &count);
  if (call >= 0) return call;
  enum Mode mode = kAfterTurn;
  for (int m = kMidTurn; flag && m <= kFreeMidTurn; ++m) {
    if (strcmp(flag + 2, kModeNames[m]) == 0) mode = (enum Mode)m;
  }
  if (count < 1) {
    fprintf(stderr, "%s: AGENT_PROGRAM is needed\n%s", argv[0], usage);
    return 2;
  }
  const char* program = operands[0];
  const char* prompt = count == 2           ? operands[1]
                       : mode != kAfterTurn ? "@many_blocks keep talking"
                                            : "Say hello, please";
  const char* base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  pid_t pids[kRuns];
  char folders[kRuns][4096];
  double started_at[kRuns], shortest = 1e9, longest = 0;
  int failures = 0, started = 0, ended = 0;
  while (ended < kRuns) {
    if (started < kRuns && started - ended < kAtOnce) {
      /* Each run its own temporary folder, to see what it leaves there. */
      snprintf(folders[started], sizeof folders[started], "%s/exit-run-XXXXXX", base);
      if (!mkdtemp(folders[started])) {
        perror("mkdtemp");
        return 1;
      }
      pids[started] = fork();
      if (pids[started] == 0) {
        setenv("TMPDIR", folders[started], 1);
        execl("/proc/self/exe", argv[0], "--one-run", kModeNames[mode], program, prompt, (char*)NULL);
        _exit(127);
      }
      started_at[started++] = seconds_now();
      continue;
    }
    int status = 0;
    const pid_t pid = wait(&status);
    int run = 0;
    while (run < started && pids[run] != pid) ++run;
    if (run == started) continue;
    ++ended;
    const double took = seconds_now() - started_at[run];
    shortest = took < shortest ? took : shortest;
    longest = took > longest ? took : longest;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "run %d: %s %d\n", run, WIFEXITED(status) ? "exit status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      ++failures;
    } else if (holds_manager_folders(folders[run])) {
      fprintf(stderr, "run %d left its manager's folders behind\n", run);
      ++failures;
    }
    remove_folder(folders[run]);
  }
  if (failures) {
    fprintf(stderr, "%d of %d runs did not exit cleanly\n", failures, kRuns);
    return 1;
  }
  printf("%d runs exited cleanly, in %.2f to %.2f s each\n", kRuns, shortest, longest);
  return 0;
}
