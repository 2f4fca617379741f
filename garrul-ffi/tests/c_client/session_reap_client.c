/*
 * A C host that keeps one Claude conversation manager for its whole life and makes 300 sessions
 * under it, one turn each, freeing each session and its turn handle once the turn has ended, as a
 * program that runs for days does. What a freed session made must go with it: at the end the
 * host has as many child processes and open descriptors as after its first session (the agent's
 * end is not waited for on the freeing thread, so the end is given a few seconds to settle), and
 * under a low limit of open descriptors every turn still ends ok.
 *
 * The loop runs twice, each time in a process of its own: as it is, then under RLIMIT_NOFILE 256.
 *
 * Usage: garrul_ffi_session_reap_client AGENT_PROGRAM [SESSIONS FD_LIMIT] (the mock agent; fewer
 * sessions under a lower limit for the sanitizers' builds, whose agents start slowly). Prints,
 * for each run, the children and descriptors at the start and at the end, the most children seen
 * at once, and the first session whose turn failed.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <garrul_ffi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "arguments.h"

enum { kMaxSessions = 300 };
static int g_sessions = kMaxSessions;
/* Descriptors the host may hold beyond those of its start once the loop is over. */
enum { kFdSlack = 4 };
/* Only a turn that never ends misses this, also on a busy machine. */
static const int kTurnSeconds = 120;
/* How long the ends of the last sessions' agents get to settle. */
static const int kSettleSeconds = 15;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
/* Per listener handle: 0 while running, 1 ended ok, -1 ended otherwise. */
static int g_finished[kMaxSessions + 1];
static char g_last[kMaxSessions + 1][256];

static void on_event(uint64_t listener, GarrulFfiByteBuffer event_json, void* out_return,
                     GarrulFfiCallStatus* out_status) {
  (void)out_return;
  char event[512];
  size_t n = event_json.length < sizeof event - 1 ? (size_t)event_json.length : sizeof event - 1;
  memcpy(event, event_json.data, n);
  event[n] = '\0';
  GarrulFfiCallStatus status = {0};
  garrul_ffi_buffer_free(event_json, &status);
  if (listener <= kMaxSessions && strstr(event, "\"type\":\"turn_finished\"")) {
    pthread_mutex_lock(&g_mutex);
    g_finished[listener] = strstr(event, "\"result\":{\"type\":\"ok\"}") ? 1 : -1;
    snprintf(g_last[listener], sizeof g_last[listener], "%.200s", event);
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_mutex);
  }
  out_status->code = 0;
}

static void free_listener(uint64_t listener) { (void)listener; }

static GarrulFfiByteBuffer text(const char* s) {
  GarrulFfiCallStatus status = {0};
  GarrulFfiBorrowedBytes bytes = {(int32_t)strlen(s), (const uint8_t*)s};
  return garrul_ffi_buffer_from_bytes(bytes, &status);
}

static void drop_error(GarrulFfiCallStatus* status) {
  if (status->error_buf.data) {
    GarrulFfiCallStatus ignored = {0};
    garrul_ffi_buffer_free(status->error_buf, &ignored);
  }
  memset(status, 0, sizeof *status);
}

/* The processes whose parent is this one, exited ones not yet reaped included. */
static int children(void) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  const pid_t self = getpid();
  int n = 0;
  for (struct dirent* e; (e = readdir(proc)) != NULL;) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    char path[300], stat[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    const size_t got = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[got] = '\0';
    /* "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'. */
    const char* after = strrchr(stat, ')');
    char state = 0;
    int ppid = 0;
    if (after && sscanf(after + 1, " %c %d", &state, &ppid) == 2 && ppid == self) ++n;
  }
  closedir(proc);
  return n;
}

static int open_fds(void) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(fds)) != NULL;) n += isdigit((unsigned char)e->d_name[0]) != 0;
  closedir(fds);
  return n - 1; /* the one being read */
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Waits until the turn followed by `listener` has ended; its result. */
static int wait_finished(uint64_t listener) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kTurnSeconds;
  pthread_mutex_lock(&g_mutex);
  while (!g_finished[listener] && pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) == 0) {
  }
  const int result = g_finished[listener];
  pthread_mutex_unlock(&g_mutex);
  return result;
}

/* One session under the manager, one turn on it, both freed; the turn's result (0: no end). */
static int one_session(GarrulFfiNativeConversationManager* manager, uint64_t listener) {
  GarrulFfiCallStatus status = {0};
  GarrulFfiNativeSession* session = garrul_ffi_fn_method_nativeconversationmanager_create(
      garrul_ffi_fn_clone_nativeconversationmanager(manager, &status), text("."), &status);
  if (status.code != 0) {
    snprintf(g_last[listener], sizeof g_last[listener], "create failed");
    drop_error(&status);
    return -1;
  }
  GarrulFfiNativeTurnHandle* turn = garrul_ffi_fn_method_nativesession_send(
      garrul_ffi_fn_clone_nativesession(session, &status), text("Say hello, please"), listener, &status);
  int result = -1;
  if (status.code == 0) {
    result = wait_finished(listener);
    garrul_ffi_fn_free_nativeturnhandle(turn, &status);
  } else {
    snprintf(g_last[listener], sizeof g_last[listener], "send failed");
  }
  drop_error(&status);
  garrul_ffi_fn_free_nativesession(session, &status);
  drop_error(&status);
  return result;
}

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int loop(const char* program) {
  static const GarrulFfiNativeSessionListenerVTable table = {on_event, free_listener};
  garrul_ffi_fn_init_callback_vtable_nativesessionlistener(&table);
  const char* base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  char store[4096];
  snprintf(store, sizeof store, "%s/session-reap-XXXXXX", base);
  if (!mkdtemp(store)) {
    perror("mkdtemp");
    return 1;
  }
  GarrulFfiCallStatus status = {0};
  GarrulFfiNativeConversationManager* manager =
      garrul_ffi_fn_func_new_claude_manager(text(store), text(program), &status);
  if (status.code != 0) {
    fprintf(stderr, "no manager\n");
    return 1;
  }
  const double began = seconds_now();
  /* The first session brings up what the library keeps for the whole process (its threads, its
     log): the start is counted after it. */
  int failed = one_session(manager, 0) != 1;
  int first_failed = failed ? 0 : -1;
  for (int settle = 0; settle < kSettleSeconds * 10 && children() > 0; ++settle) sleep_ms(100);
  const int start_children = children(), start_fds = open_fds();
  int most_children = start_children;
  for (int i = 1; i <= g_sessions; ++i) {
    if (one_session(manager, (uint64_t)i) != 1) {
      if (first_failed < 0) first_failed = i;
      ++failed;
    }
    const int now = children();
    most_children = now > most_children ? now : most_children;
  }
  int end_children = children(), end_fds = open_fds();
  for (int settle = 0;
       settle < kSettleSeconds * 10 && (end_children > start_children || end_fds > start_fds + kFdSlack); ++settle) {
    sleep_ms(100);
    end_children = children();
    end_fds = open_fds();
  }
  const double took = seconds_now() - began;
  printf(
      "%d sessions in %.1f s: children %d at the start, %d at the end (at most %d at once); open fds %d at the start, "
      "%d at the end; %d turns failed",
      g_sessions, took, start_children, end_children, most_children, start_fds, end_fds, failed);
  if (first_failed >= 0) printf(", the first at session %d: %s", first_failed, g_last[first_failed]);
  printf("\n");
  fflush(stdout);
  garrul_ffi_fn_free_nativeconversationmanager(manager, &status);
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", store);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", store);
  return failed || end_children > start_children || end_fds > start_fds + kFdSlack;
}

/* Runs the loop in a process of its own, under the fd limit when one is given; its status. */
static int run(const char* self, const char* program, const char* sessions, rlim_t fd_limit) {
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (fd_limit) {
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = fd_limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execl(self, self, "--loop", program, sessions, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

/* A count from 1 to kMaxSessions, else 0. */
static int session_count(const char* text) {
  const int n = atoi(text);
  return n >= 1 && n <= kMaxSessions ? n : 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--loop") == 0) {
    g_sessions = session_count(argv[3]);
    return g_sessions ? loop(argv[2]) : 2;
  }
  static const char usage[] =
      "usage: garrul_ffi_session_reap_client [--] AGENT_PROGRAM [SESSIONS FD_LIMIT]\n"
      "  one manager, SESSIONS sessions (300) of one turn each, as it is and under RLIMIT_NOFILE\n"
      "  FD_LIMIT (256, at least 32)\n";
  const char* operands[3] = {NULL, NULL, NULL};
  int count = 0;
  const int call = client_read_arguments(argc, argv, usage, NULL, NULL, operands, 3, &count);
  if (call >= 0) return call;
  const char* sessions = count == 3 ? operands[1] : "300";
  const int fd_limit = count == 3 ? atoi(operands[2]) : 256;
  if ((count != 1 && count != 3) || !session_count(sessions) || fd_limit < 32) {
    fprintf(stderr, "%s: AGENT_PROGRAM, or AGENT_PROGRAM SESSIONS FD_LIMIT (a count and at least 32), is needed\n%s",
            argv[0], usage);
    return 2;
  }
  printf("as it is: ");
  fflush(stdout);
  const int plain = run("/proc/self/exe", operands[0], sessions, 0);
  printf("under RLIMIT_NOFILE %d: ", fd_limit);
  fflush(stdout);
  const int limited = run("/proc/self/exe", operands[0], sessions, (rlim_t)fd_limit);
  return plain || limited;
}
