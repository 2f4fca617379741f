/*
 * libgarrul_ffi: the flat C interface of the conversation core.
 *
 * This header is the one interface definition that the library and its clients compile
 * against. Every exported operation is synchronous and reports through a GarrulFfiCallStatus
 * passed as its last argument: code 0 on success, 2 on failure with the failure text (UTF-8) in
 * error_buf, which the caller then owns and frees with garrul_ffi_buffer_free.
 *
 * Conventions
 * - Text arguments are GarrulFfiByteBuffer values made with garrul_ffi_buffer_from_bytes; their
 *   ownership passes to the library with the call. They must hold valid UTF-8; folder names and
 *   program names must hold no NUL byte either.
 * - Text results are buffers owned by the caller, freed with garrul_ffi_buffer_free.
 * - Objects are reference counted. A method consumes one reference of its object: clone the
 *   handle, pass the clone, and the library releases it when the method returns. free releases
 *   one reference; the last one destroys the object.
 * - Listener handles are 64-bit values chosen by the program. Register the callback table before
 *   passing any; the library calls its free slot exactly once for every handle it received.
 *   Events arrive as compact JSON through on_event, possibly on several threads at once; on_event
 *   must not call the library's blocking operations.
 * - On first use, compare garrul_ffi_contract_version() with GARRUL_FFI_CONTRACT_VERSION and
 *   every garrul_ffi_checksum_* function with the value listed below, and stop on a mismatch.
 *
 * Threads and lifetime
 * - Every operation may be called from any thread, also concurrently; the objects are safe to
 *   share. Operations that wait for the core (documented as "blocks") run it on the calling
 *   thread until the call completes; none may be called from inside on_event.
 * - The first operation that needs it starts one process-wide pool of worker threads; it lives
 *   until the process ends. The library therefore stays loaded once loaded: dlclose does not
 *   unmap it (it is linked with -z nodelete).
 * - Events produced inside a blocking call reach on_event on the calling thread before the call
 *   returns; all others arrive on the workers. A host that ends a worker thread inside a callback
 *   (pthread_exit, as an interpreter does while it shuts down) ends only that thread.
 * - The library calls free for a listener once it drops its last reference to it: on the calling
 *   thread when a call fails or finishes without keeping the listener, otherwise on a worker.
 *   A failed answer to a running turn takes its listener back from the turn first: an event
 *   that a worker is handing to it at that moment is waited for (at most 10 seconds).
 * - No callback comes after the free call that releases the last object through which it could
 *   come has returned. The objects of one family share the listeners passed to them: an
 *   ephemeral manager; a conversation manager and the sessions it made. When the family's last
 *   object goes, the free call waits: requests already sent go on to their end, every listener
 *   gets its last events and free, and only then does free return; an ephemeral manager's
 *   temporary folders are gone by then too (a clearing turn under way is cancelled: nothing will
 *   use the conversation again). A turn that does not end even 30 seconds after its
 *   cancellation has its later callbacks dropped. Such a free made inside a callback does not
 *   wait (the callbacks still due come later, and the folders go when the manager does), and an
 *   ephemeral manager whose last request has run is not cleared any more.
 * - Cancel every running turn (garrul_ffi_fn_method_nativeturnhandle_cancel) before that last
 *   free. A turn still running is given 10 seconds to end by itself before the free cancels it,
 *   so a free without the cancel takes 10 seconds or more each time; with it, a fraction of a
 *   second. The worst case is an agent that ignores the interrupt: it is terminated, 5 seconds
 *   after the interrupt and a second after its input was closed, so the free takes about 6
 *   seconds (about 16 without the cancel).
 * - No callback starts once an exit handler of the library has run (it registers one when the
 *   callback table is first registered, one at its first ephemeral manager and one at its first
 *   agent, each with atexit and with at_quick_exit): callbacks due then are dropped, and the exit
 *   waits at most a second for those already running. Nor is anything new started for the host
 *   then: requests still waiting in an ephemeral manager end unrun, and no conversation is
 *   cleared. A host that ends without the rest of its teardown (threads of its own that static
 *   destructors would break) ends with quick_exit, not _exit, so that these handlers run.
 * - Exit handlers run in the reverse order of their registration, so a callback may still come
 *   after exit handlers that the host registered after its callback table have run, and before
 *   the library's runs. A host whose exit handlers tear down what its callbacks use frees its
 *   objects first, in that handler, before the teardown.
 * - The library cannot see an exit coming that begins outside it. A host whose runtime frees its
 *   callbacks before C exit handlers run must, from a hook that runs first, cancel every running
 *   turn and then free every object it holds (turn handles, sessions, managers), so that the
 *   frees return (and with them the last callbacks) before its callbacks go. Python is such a
 *   host: it finalizes and frees its ctypes callbacks at sys.exit, at the end of its script, and
 *   when Ctrl-C (SIGINT) ends it, since its own SIGINT handler raises KeyboardInterrupt, which
 *   ends in the same finalization; a callback that came then would jump into freed code. It
 *   frees from a function registered with atexit, which runs in all three cases, or on leaving
 *   a with block around its work (not from __del__, which may run too late). Once those frees
 *   have returned, no callback comes.
 * - Agent programs run as children of the host, each leading a process group of its own, started
 *   from one thread of the library that lives as long as the process. The kernel kills an agent
 *   when its host dies. When the host exits normally (exit or quick_exit), the agents' groups get
 *   SIGTERM, a second's grace, then SIGKILL. At its first agent the library puts a handler for
 *   SIGTERM, SIGINT and SIGHUP in front of the host's own handler or default action (a signal the
 *   host ignores stays ignored): it kills the groups, then hands the signal on, so that it ends
 *   the host as it would have, or reaches the host's handler. A turn whose agent went so (also
 *   when the host's handler lets it live on, as Python's Ctrl-C may) ends "user_interrupted", and
 *   the conversation's next turn starts another agent. A conversation's agent is started by its
 *   first turn and serves its later ones; it ends, without the freeing thread waiting for it, once
 *   the conversation's handles are all freed and its last turn has ended: its input is closed, it
 *   gets a second to exit by itself, then its group is killed.
 * - How a host ends decides what it leaves. Its agents end at any end: at exit or quick_exit as
 *   above, on SIGTERM, SIGINT or SIGHUP by the library's handler, otherwise (a crash, SIGKILL,
 *   _exit) by the kernel, as their parent died. An ephemeral manager's temporary folders hold the
 *   conversation (the person's words and the agent's answers): they are removed when the last
 *   free of the manager returns, and those still held are removed by the exit handlers at exit
 *   or quick_exit; one made once those handlers have begun is removed at once (the manager is
 *   not made). An end that runs no exit handler (_exit, a signal's default action, a crash)
 *   leaves them until the first ephemeral manager of a later process of the same user, with the
 *   same temporary folder, removes them (it removes those that no running process holds). While
 *   a process uses a folder, it holds a shared flock on a descriptor of the folder itself, which
 *   the kernel drops when the process ends: a host may remove, at its start, the folders of
 *   those two names that are its user's and that it can lock exclusively (without blocking), as
 *   the library does. So a host that wants nothing left when it ends catches SIGTERM, SIGINT and
 *   SIGHUP itself (its handler runs after the library's, which has ended the agents by then),
 *   cancels its turns, frees its ephemeral managers and ends with exit or quick_exit.
 * - Between one request of an ephemeral manager and the next, nothing of the earlier ones stays:
 *   once a request's clearing turn has ended (at once after a model or effort command), the
 *   conversation's messages are let go, and its conversation file, which took every event as it
 *   came, clearing turns included, is cut back to one "session_opened" line of the conversation
 *   as it is then (no messages, its model and effort). Sequence numbers go on across requests.
 *   A question or permission request a request left unanswered can still be answered until the
 *   next request has ended; after that, its answer ends with the error not_running.
 * - A conversation manager's conversations are kept: the library never removes a conversation
 *   file, at any end, and they stay in its storage_dir until the host removes them. A host that
 *   keeps conversations only for the life of its process removes that folder itself once the
 *   last free of the manager has returned. (The core's own default store, "garrul" in $TMPDIR,
 *   is not used through this interface: every conversation manager here is given its folder.)
 *
 * What the library stores
 * - Conversations hold the person's words and the agent's answers, so what the library makes
 *   for them is its owner's alone, whatever the umask. A conversation manager's storage folder,
 *   and the missing folders above it, are made 0700; a storage folder that exists already and is
 *   wider (an older version made it 0755) is narrowed to 0700 whenever a conversation in it is
 *   opened, so that none of the conversations in it stays readable by others, unless it is a
 *   symbolic link or another user's folder (left as the host or that user made it). Each
 *   conversation is the file "<session id>.jsonl" in it, made 0600; one found wider is narrowed
 *   to 0600 when it is next opened to append. Only regular files are read or written: a FIFO, a
 *   device or a symbolic link in a file's place is refused.
 * - An ephemeral manager's two temporary folders, "garrul-ephemeral-cwd-" and
 *   "garrul-ephemeral-store-" followed by six random characters in $TMPDIR (else /tmp), are 0700
 *   and its conversation file 0600.
 *
 * The library's log
 * - From the first manager on, the library writes its log lines (subsystem "dev.garrul.core")
 *   into Murmelo's process log, whatever the host: the JSON-lines file murmelo/log/murmelo.jsonl
 *   under the state folder ($XDG_STATE_HOME, else ~/.local/state), rotated at 8 MiB into
 *   murmelo.1.jsonl to murmelo.3.jsonl, made 0600 in folders made 0700; and the systemd journal,
 *   when its socket exists. The host's environment, as the process first logs, decides:
 *   MURMELO_LOG_LEVEL names the lowest level written (debug, info, default, error, fault; unset,
 *   every level but the library's debug lines); MURMELO_LOG_JOURNAL=0 keeps the lines out of the
 *   journal.
 * - What the lines hold: the agent's command line, process ids, turns and their ends, failures;
 *   at the default level the first 120 characters of each input, and at the error level each
 *   line the agent writes to its standard error, as private values (the file has them, the
 *   journal gets "<private>" in their place). Every line the agent prints on its output, its
 *   answers among them, is a debug line, written only with MURMELO_LOG_LEVEL=debug.
 * - The file cannot be switched off. A host that wants next to nothing in it sets
 *   MURMELO_LOG_LEVEL=fault (the library then writes only its own failures: a task, a spawn or
 *   a read of the agent's output that failed, and the failure texts of the host's listener), or
 *   points XDG_STATE_HOME for its process at a folder of its own, which it may remove.
 */
#ifndef GARRUL_FFI_H
#define GARRUL_FFI_H

#include <stdint.h>

#if defined(GARRUL_FFI_BUILDING)
#define GARRUL_FFI_API __attribute__((visibility("default")))
#else
#define GARRUL_FFI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define GARRUL_FFI_CONTRACT_VERSION 29u

/* Bytes allocated by the library. Empty: data may be null with capacity and length 0. A buffer
 * whose length exceeds its capacity, or with null data and a non-zero size, is invalid. Whoever
 * owns a buffer frees it with garrul_ffi_buffer_free. */
typedef struct GarrulFfiByteBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} GarrulFfiByteBuffer;

/* Bytes lent by the program for one call; the library copies them. */
typedef struct GarrulFfiBorrowedBytes {
  int32_t length;
  const uint8_t* data;
} GarrulFfiBorrowedBytes;

enum {
  GARRUL_FFI_CALL_SUCCESS = 0,
  GARRUL_FFI_CALL_ERROR = 1, /* declared errors: no operation of this interface has any */
  GARRUL_FFI_CALL_UNEXPECTED_ERROR = 2
};

/* The outcome of a call, filled by the library (or, for on_event, by the program). On failure
 * error_buf holds the UTF-8 failure text and belongs to whoever reads the status. */
typedef struct GarrulFfiCallStatus {
  int8_t code;
  GarrulFfiByteBuffer error_buf;
} GarrulFfiCallStatus;

/* Opaque object handles, each reference counted (see clone and free below):
 * - NativeConversationManager: the live conversations of one back end, stored as JSON-lines files
 *   in its storage folder;
 * - NativeSession: one conversation of a manager;
 * - NativeEphemeralManager: one-shot prompts in a throw-away conversation, one at a time;
 * - NativeTurnHandle: cancels the turn (or answer) that returned it. */
typedef struct GarrulFfiNativeConversationManager GarrulFfiNativeConversationManager;
typedef struct GarrulFfiNativeSession GarrulFfiNativeSession;
typedef struct GarrulFfiNativeEphemeralManager GarrulFfiNativeEphemeralManager;
typedef struct GarrulFfiNativeTurnHandle GarrulFfiNativeTurnHandle;

/*
 * The operations of the interface definition below. Each takes out_status last; text arguments
 * pass to the library with the call (see Conventions), and on failure (code 2) a handle result is
 * null and a buffer result empty.
 *
 * garrul_ffi_fn_func_new_claude_manager(storage_dir, executable)
 *   A conversation manager over the `claude` agent: `executable` is the program's name or path,
 *   taken as it is (not JSON); conversations are stored in the folder `storage_dir` (made 0700
 *   when missing, files 0600: see "What the library stores"). Each conversation has an agent of
 *   its own, started at its first turn (and again after it ended) in the host process's current
 *   folder at that moment: a conversation's `cwd` is recorded in its snapshot and never given to
 *   the agent. Returns a new handle with one reference. Any thread; does not block.
 * garrul_ffi_fn_func_new_mock_manager(storage_dir)
 *   The same over the built-in demo back end ("one plus two", "multiple choice", "permission"),
 *   text deltas unmerged. Returns a new handle. Any thread; does not block.
 * garrul_ffi_fn_func_new_claude_ephemeral_manager(executable_json, permission_config_json)
 *   An ephemeral manager over the agent. executable_json: {"type":"default"},
 *   {"type":"named","name":N} or {"type":"path","path":P}; permission_config_json: {"tools",
 *   "allowed_tools", "disallowed_tools", "permission_mode"}. An empty text or "{}" (white space
 *   around allowed) stands for the default of either. The default permission configuration has
 *   no tool lists and the mode "bypassPermissions" (a configuration that names no mode has that
 *   mode too): the agent then uses every tool it has (runs commands, writes and deletes files)
 *   without asking. Under another mode, the questions the agent would put to a person reach the
 *   program as "permission_requested" events. Makes two temporary folders (0700), removed with the
 *   manager; the agent still runs in the host process's current folder, not in the manager's
 *   working folder. Fails with "valid Claude executable JSON: ...", "valid permission config
 *   JSON: ..." or "create claude ephemeral manager: ...". Returns a new handle. Any thread.
 * garrul_ffi_fn_func_new_mock_ephemeral_manager(permission_config_json)
 *   The same over the demo back end. Returns a new handle. Any thread.
 * garrul_ffi_fn_func_run_conformance_scenario(name)
 *   Runs the self-test scenario "S01" to "S15" and returns its transcript, one JSON text per line
 *   (caller frees). "S13" runs the mock agent of the build tree named by GARRUL_BUILD_ROOT.
 *   Blocks; fails with "run conformance scenario <name>: <reason>".
 * garrul_ffi_fn_method_nativeconversationmanager_create(self, cwd)
 * garrul_ffi_fn_method_nativeconversationmanager_create_with_config(self, cwd, permission_config_json)
 *   A new conversation with the working folder `cwd`, and the permission configuration (create:
 *   the default, which lets the agent use every tool without asking; see the ephemeral manager
 *   above). `cwd` is only recorded (in the snapshot): the agent runs in the host process's
 *   current folder as it was when the agent started, not in `cwd`. Its file is written at once.
 *   Returns a new session handle. Blocks; fails with "valid permission config JSON: ...",
 *   "create session: Capacity" (eight conversations are live), "create session:
 *   Persistence(...)" (the storage folder cannot hold it) and the like. A conversation stays
 *   live while a handle of it does. Once its handles are all freed and a turn it still runs has
 *   ended, it leaves the manager by itself: its slot is free for the next create or resume, and
 *   its agent ends in the background (see "Agent programs" above).
 * garrul_ffi_fn_method_nativeconversationmanager_resume(self, session_id)
 *   The live conversation with this id, or the one stored in the file "<session_id>.jsonl" of the
 *   storage folder (a file copied or renamed there is resumed under that id); a conversation
 *   rebuilt from its file runs with the default permission configuration. Returns a new session
 *   handle. Blocks; fails with "valid session UUID: ..." or "resume session: ...".
 * garrul_ffi_fn_method_nativesession_send(self, input, listener)
 * garrul_ffi_fn_method_nativeephemeralmanager_send(self, input, listener)
 *   Starts a turn with the text, or a slash command ("/model sonnet", "/effort low", ...; one the
 *   parser refuses goes out as text). The listener handle passes to the library: every event of
 *   the turn reaches on_event with it, the last being "turn_finished", then free is called.
 *   Returns a new turn handle at once (local commands complete, and their events arrive, before
 *   it returns); an ephemeral manager queues the request behind the ones before it. Blocks only
 *   to start the turn. A session's turn whose events the storage folder cannot take ends with
 *   the error "persistence error: ..." instead of ok; an ephemeral manager's private store, which
 *   nothing reads back, drops an event it cannot take, and the turn goes on.
 * garrul_ffi_fn_method_nativesession_answer_question(self, question_id, answers_json, listener)
 * garrul_ffi_fn_method_nativeephemeralmanager_answer_question(...)
 *   Answers the question "question_asked" named; answers_json is an object of texts. The answer's
 *   events reach the listener; an id that is not pending ends with a "turn_finished" error.
 *   Returns a new turn handle. Blocks; fails with "valid question UUID: ..." or "valid answers
 *   JSON object: ..." (the listener is then freed before the call returns).
 * garrul_ffi_fn_method_nativesession_answer_permission(self, request_id, decision_json, listener)
 * garrul_ffi_fn_method_nativeephemeralmanager_answer_permission(...)
 *   Answers a "permission_requested": {"type":"allow","updated_input":V or null} or
 *   {"type":"deny","message":M}. As answer_question otherwise ("valid request UUID: ...",
 *   "valid permission decision JSON: ...").
 * garrul_ffi_fn_method_nativesession_snapshot_json(self)
 * garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json(self)
 *   The conversation's whole state as compact JSON (caller frees). Blocks.
 * garrul_ffi_fn_method_nativeturnhandle_cancel(self)
 *   Cancels the turn; the listener then receives "turn_finished" with "user_interrupted".
 *   Cancelling again, or after the end, changes nothing. Any thread; does not block. Cancel the
 *   running turns before the last free of their manager (see "Threads and lifetime").
 *
 * on_event(listener, event_json, out_return, out_status) (the program's callback)
 *   One event as compact JSON; event_json belongs to the program, which frees it. Fill
 *   out_status (code 0 for success); out_return is unused. May run on several threads at once.
 *
 * The interface definition: one entry per checksummed operation,
 *   X(checksum name, checksum, result type, C name, parameters).
 * The declarations below are expanded from it, and the library derives each checksum from the
 * entry's signature text at compile time and refuses to build when a listed value is stale.
 */
// The checksums are computed from these entries' exact text: keep the formatter out.
// clang-format off
#define GARRUL_FFI_OPERATIONS(X)                                                                            \
  X(func_new_claude_manager, 0x9eb6, GarrulFfiNativeConversationManager*,                                   \
    garrul_ffi_fn_func_new_claude_manager,                                                                  \
    (GarrulFfiByteBuffer storage_dir, GarrulFfiByteBuffer executable, GarrulFfiCallStatus* out_status))     \
  X(func_new_mock_manager, 0x0c44, GarrulFfiNativeConversationManager*,                                     \
    garrul_ffi_fn_func_new_mock_manager, (GarrulFfiByteBuffer storage_dir, GarrulFfiCallStatus* out_status)) \
  X(func_new_claude_ephemeral_manager, 0x460e, GarrulFfiNativeEphemeralManager*,                            \
    garrul_ffi_fn_func_new_claude_ephemeral_manager,                                                        \
    (GarrulFfiByteBuffer executable_json, GarrulFfiByteBuffer permission_config_json,                       \
     GarrulFfiCallStatus* out_status))                                                                      \
  X(func_new_mock_ephemeral_manager, 0x888f, GarrulFfiNativeEphemeralManager*,                              \
    garrul_ffi_fn_func_new_mock_ephemeral_manager,                                                          \
    (GarrulFfiByteBuffer permission_config_json, GarrulFfiCallStatus* out_status))                          \
  X(func_run_conformance_scenario, 0xa7d0, GarrulFfiByteBuffer, garrul_ffi_fn_func_run_conformance_scenario, \
    (GarrulFfiByteBuffer name, GarrulFfiCallStatus* out_status))                                            \
  X(method_nativeconversationmanager_create, 0x6f45, GarrulFfiNativeSession*,                               \
    garrul_ffi_fn_method_nativeconversationmanager_create,                                                  \
    (GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer cwd, GarrulFfiCallStatus* out_status))   \
  X(method_nativeconversationmanager_create_with_config, 0x645b, GarrulFfiNativeSession*,                   \
    garrul_ffi_fn_method_nativeconversationmanager_create_with_config,                                      \
    (GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer cwd,                                     \
     GarrulFfiByteBuffer permission_config_json, GarrulFfiCallStatus* out_status))                          \
  X(method_nativeconversationmanager_resume, 0xb3aa, GarrulFfiNativeSession*,                               \
    garrul_ffi_fn_method_nativeconversationmanager_resume,                                                  \
    (GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer session_id,                              \
     GarrulFfiCallStatus* out_status))                                                                      \
  X(method_nativesession_send, 0xa0ff, GarrulFfiNativeTurnHandle*, garrul_ffi_fn_method_nativesession_send,  \
    (GarrulFfiNativeSession* self, GarrulFfiByteBuffer input, uint64_t listener,                            \
     GarrulFfiCallStatus* out_status))                                                                      \
  X(method_nativesession_answer_question, 0xfe5b, GarrulFfiNativeTurnHandle*,                               \
    garrul_ffi_fn_method_nativesession_answer_question,                                                     \
    (GarrulFfiNativeSession* self, GarrulFfiByteBuffer question_id, GarrulFfiByteBuffer answers_json,       \
     uint64_t listener, GarrulFfiCallStatus* out_status))                                                   \
  X(method_nativesession_answer_permission, 0x8ba6, GarrulFfiNativeTurnHandle*,                             \
    garrul_ffi_fn_method_nativesession_answer_permission,                                                   \
    (GarrulFfiNativeSession* self, GarrulFfiByteBuffer request_id, GarrulFfiByteBuffer decision_json,       \
     uint64_t listener, GarrulFfiCallStatus* out_status))                                                   \
  X(method_nativesession_snapshot_json, 0x21ff, GarrulFfiByteBuffer,                                        \
    garrul_ffi_fn_method_nativesession_snapshot_json,                                                       \
    (GarrulFfiNativeSession* self, GarrulFfiCallStatus* out_status))                                        \
  X(method_nativeephemeralmanager_send, 0xd0aa, GarrulFfiNativeTurnHandle*,                                 \
    garrul_ffi_fn_method_nativeephemeralmanager_send,                                                       \
    (GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer input, uint64_t listener,                   \
     GarrulFfiCallStatus* out_status))                                                                      \
  X(method_nativeephemeralmanager_answer_question, 0x5e2b, GarrulFfiNativeTurnHandle*,                      \
    garrul_ffi_fn_method_nativeephemeralmanager_answer_question,                                            \
    (GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer question_id,                                \
     GarrulFfiByteBuffer answers_json, uint64_t listener, GarrulFfiCallStatus* out_status))                 \
  X(method_nativeephemeralmanager_answer_permission, 0xe180, GarrulFfiNativeTurnHandle*,                    \
    garrul_ffi_fn_method_nativeephemeralmanager_answer_permission,                                          \
    (GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer request_id,                                 \
     GarrulFfiByteBuffer decision_json, uint64_t listener, GarrulFfiCallStatus* out_status))                \
  X(method_nativeephemeralmanager_snapshot_json, 0x6fdb, GarrulFfiByteBuffer,                               \
    garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json,                                              \
    (GarrulFfiNativeEphemeralManager* self, GarrulFfiCallStatus* out_status))                               \
  X(method_nativeturnhandle_cancel, 0xb1da, void, garrul_ffi_fn_method_nativeturnhandle_cancel,             \
    (GarrulFfiNativeTurnHandle* self, GarrulFfiCallStatus* out_status))

/* The callback interface NativeSessionListener, in the same form; the C name is its slot. */
#define GARRUL_FFI_CALLBACKS(X)                                                                             \
  X(method_nativesessionlistener_on_event, 0x10b7, void, on_event,                                          \
    (uint64_t listener, GarrulFfiByteBuffer event_json, void* out_return, GarrulFfiCallStatus* out_status))
// clang-format on

#define GARRUL_FFI_DECLARE_OPERATION_(checksum_name, checksum, result, name, params) GARRUL_FFI_API result name params;
#define GARRUL_FFI_DECLARE_CHECKSUM_(checksum_name, checksum, result, name, params) \
  GARRUL_FFI_API uint16_t garrul_ffi_checksum_##checksum_name(void);
#define GARRUL_FFI_CHECKSUM_CONSTANT_(checksum_name, checksum, result, name, params) \
  GARRUL_FFI_CHECKSUM_##checksum_name = checksum,

GARRUL_FFI_OPERATIONS(GARRUL_FFI_DECLARE_OPERATION_)
GARRUL_FFI_OPERATIONS(GARRUL_FFI_DECLARE_CHECKSUM_)
GARRUL_FFI_CALLBACKS(GARRUL_FFI_DECLARE_CHECKSUM_)

/* The checksums this header was made with, as GARRUL_FFI_CHECKSUM_<checksum name>. */
enum {
  GARRUL_FFI_OPERATIONS(GARRUL_FFI_CHECKSUM_CONSTANT_) GARRUL_FFI_CALLBACKS(GARRUL_FFI_CHECKSUM_CONSTANT_)
      GARRUL_FFI_CHECKSUM_END_ = 0
};

/* The callback table, slots in this order. */
typedef void (*GarrulFfiNativeSessionListenerOnEvent)(uint64_t listener, GarrulFfiByteBuffer event_json,
                                                      void* out_return, GarrulFfiCallStatus* out_status);
typedef void (*GarrulFfiNativeSessionListenerFree)(uint64_t listener);
typedef struct GarrulFfiNativeSessionListenerVTable {
  GarrulFfiNativeSessionListenerOnEvent on_event;
  GarrulFfiNativeSessionListenerFree free;
} GarrulFfiNativeSessionListenerVTable;

/* Remembers a copy of the table for the life of the process; a later registration replaces it.
 * Register before passing any listener. Any thread; no status argument: a null table, or one with
 * a null slot, is refused, and every call that passes a listener then fails with "the foreign
 * callback table was refused: ..." until a whole table is registered. The functions must outlive
 * every callback: a host whose runtime frees them at its exit (Python, also after Ctrl-C) cancels
 * its running turns and frees its objects before that; see "Threads and lifetime" above. */
GARRUL_FFI_API void garrul_ffi_fn_init_callback_vtable_nativesessionlistener(
    const GarrulFfiNativeSessionListenerVTable* vtable);

/* Reference counting. clone adds one reference and returns the handle it was given; free releases
 * one, and the last release destroys the object (on the thread that releases it; a session stays
 * alive while its manager holds it, an ephemeral manager while a request of it runs). A null
 * handle is refused with code 2, and so is one that is not live (already freed, or of another
 * type), by every operation: "null <Type> handle", "invalid <Type> handle". Any thread.
 * The last free of a manager (with its sessions) waits for the turns still running: cancel them
 * first, or it takes 10 seconds or more; see "Threads and lifetime" above. */
GARRUL_FFI_API GarrulFfiNativeConversationManager* garrul_ffi_fn_clone_nativeconversationmanager(
    GarrulFfiNativeConversationManager* handle, GarrulFfiCallStatus* out_status);
GARRUL_FFI_API void garrul_ffi_fn_free_nativeconversationmanager(GarrulFfiNativeConversationManager* handle,
                                                                 GarrulFfiCallStatus* out_status);
GARRUL_FFI_API GarrulFfiNativeSession* garrul_ffi_fn_clone_nativesession(GarrulFfiNativeSession* handle,
                                                                         GarrulFfiCallStatus* out_status);
GARRUL_FFI_API void garrul_ffi_fn_free_nativesession(GarrulFfiNativeSession* handle, GarrulFfiCallStatus* out_status);
GARRUL_FFI_API GarrulFfiNativeEphemeralManager* garrul_ffi_fn_clone_nativeephemeralmanager(
    GarrulFfiNativeEphemeralManager* handle, GarrulFfiCallStatus* out_status);
GARRUL_FFI_API void garrul_ffi_fn_free_nativeephemeralmanager(GarrulFfiNativeEphemeralManager* handle,
                                                              GarrulFfiCallStatus* out_status);
GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_clone_nativeturnhandle(GarrulFfiNativeTurnHandle* handle,
                                                                               GarrulFfiCallStatus* out_status);
GARRUL_FFI_API void garrul_ffi_fn_free_nativeturnhandle(GarrulFfiNativeTurnHandle* handle,
                                                        GarrulFfiCallStatus* out_status);

/* GARRUL_FFI_CONTRACT_VERSION of the library's own build. Any thread. */
GARRUL_FFI_API uint32_t garrul_ffi_contract_version(void);

/* Buffers; every buffer function may be called from any thread.
 * A new buffer holding a copy of the lent bytes, owned by the caller (or passed on as a text
 * argument). A negative length, or null data with a non-zero length, is refused with code 2. */
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_from_bytes(GarrulFfiBorrowedBytes bytes,
                                                                GarrulFfiCallStatus* out_status);
/* Frees a buffer the library allocated; an invalid buffer is refused and left alone. */
GARRUL_FFI_API void garrul_ffi_buffer_free(GarrulFfiByteBuffer buffer, GarrulFfiCallStatus* out_status);
/* An empty buffer with room for `size` bytes. */
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_alloc(uint64_t size, GarrulFfiCallStatus* out_status);
/* The buffer, grown so that `additional` more bytes fit after its length. */
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_reserve(GarrulFfiByteBuffer buffer, uint64_t additional,
                                                             GarrulFfiCallStatus* out_status);

#ifdef __cplusplus
}
#endif

#endif /* GARRUL_FFI_H */
