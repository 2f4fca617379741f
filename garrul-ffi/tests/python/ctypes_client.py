#!/usr/bin/env python3
"""An independent client of libgarrul_ffi written with ctypes.

Usage: ctypes_client.py LIBRARY HEADER [--mock-claude PROGRAM]
       ctypes_client.py LIBRARY HEADER --real-agent PEERS_DIR VERSION STANDIN_SCRIPT [--c-client PROGRAM]

Checks the contract against the values listed in the header, then drives the demo ephemeral
manager through a plain turn, a permission request that it denies, and a question that it
answers, checking every event it receives and that every listener handle is released once.

Every object made through Library.call is held by its Library, which counts the references that
clones add and that methods and frees release; whatever is still held when the interpreter exits
is freed from an atexit function, running turns cancelled first: the interpreter frees its
callbacks when it finalizes, before the library's own exit handler runs, so a callback that came
then would find them gone.

With an agent program (the mock agent, or the real agent talking to the model API's stand-in), it
then runs twenty interpreters that each run one turn on a Claude ephemeral manager over that
program, free the manager and exit at once, and, for each way of making the objects (through
Library.call alone, or holding them by hand as start_turn does), twenty that leave with sys.exit
in the middle of a turn whose events keep coming, freeing nothing by hand: every one must exit
with status 0, and leave no agent and no temporary folder behind. The real agent's runs alone are
made with --real-agent (the agent that scripts/setup installs into PEERS_DIR, or
MURMELO_PEERS_DIR), followed by the runs of the C client given, after a turn and while a long
answer streams; they exit with status 77 (skipped) when that agent does not start.
"""
import atexit
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_int8, c_int32, c_uint8, c_uint16, c_uint32,
                    c_uint64, c_void_p)


class ByteBuffer(Structure):
    _fields_ = [("capacity", c_uint64), ("length", c_uint64), ("data", POINTER(c_uint8))]


class BorrowedBytes(Structure):
    _fields_ = [("length", c_int32), ("data", POINTER(c_uint8))]


class CallStatus(Structure):
    _fields_ = [("code", c_int8), ("error_buf", ByteBuffer)]


ON_EVENT = CFUNCTYPE(None, c_uint64, ByteBuffer, c_void_p, POINTER(CallStatus))
FREE = CFUNCTYPE(None, c_uint64)


class VTable(Structure):
    _fields_ = [("on_event", ON_EVENT), ("free", FREE)]


class CallFailed(Exception):
    pass


class Library:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.garrul_ffi_contract_version.restype = c_uint32
        lib.garrul_ffi_buffer_from_bytes.argtypes = [BorrowedBytes, POINTER(CallStatus)]
        lib.garrul_ffi_buffer_from_bytes.restype = ByteBuffer
        lib.garrul_ffi_buffer_free.argtypes = [ByteBuffer, POINTER(CallStatus)]
        lib.garrul_ffi_buffer_free.restype = None
        lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener.argtypes = [POINTER(VTable)]
        lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener.restype = None
        lib.garrul_ffi_fn_func_new_mock_ephemeral_manager.argtypes = [ByteBuffer, POINTER(CallStatus)]
        lib.garrul_ffi_fn_func_new_mock_ephemeral_manager.restype = c_void_p
        lib.garrul_ffi_fn_func_new_claude_ephemeral_manager.argtypes = [ByteBuffer, ByteBuffer, POINTER(CallStatus)]
        lib.garrul_ffi_fn_func_new_claude_ephemeral_manager.restype = c_void_p
        lib.garrul_ffi_fn_clone_nativeephemeralmanager.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_clone_nativeephemeralmanager.restype = c_void_p
        lib.garrul_ffi_fn_free_nativeephemeralmanager.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_free_nativeephemeralmanager.restype = None
        lib.garrul_ffi_fn_clone_nativeturnhandle.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_clone_nativeturnhandle.restype = c_void_p
        lib.garrul_ffi_fn_free_nativeturnhandle.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_free_nativeturnhandle.restype = None
        lib.garrul_ffi_fn_method_nativeturnhandle_cancel.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_method_nativeturnhandle_cancel.restype = None
        lib.garrul_ffi_fn_method_nativeephemeralmanager_send.argtypes = [c_void_p, ByteBuffer, c_uint64,
                                                                         POINTER(CallStatus)]
        lib.garrul_ffi_fn_method_nativeephemeralmanager_send.restype = c_void_p
        for name in ("answer_question", "answer_permission"):
            fn = getattr(lib, "garrul_ffi_fn_method_nativeephemeralmanager_" + name)
            fn.argtypes = [c_void_p, ByteBuffer, ByteBuffer, c_uint64, POINTER(CallStatus)]
            fn.restype = c_void_p
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json.restype = ByteBuffer
        # The references the program holds (handle: [object type, count]), in the order the
        # objects were made. The interpreter frees the callbacks that the library calls when it
        # finalizes, before any C exit handler of the library runs, so whatever is still held when
        # it exits is freed from an atexit function, which runs before that.
        self.held = {}
        self.held_lock = threading.Lock()
        self.freed_at_exit = False
        atexit.register(self.free_held)

    def hold(self, kind, handle):
        """Records an object of the type named as in the free functions ("nativeturnhandle") that
        was made without call; one that call made is held already."""
        with self.held_lock:
            self.held.setdefault(handle, [kind, 1])
        return handle

    def free(self, handle):
        self.call(getattr(self.lib, "garrul_ffi_fn_free_" + self.held[handle][0]), handle)

    def free_held(self):
        """Frees every reference still held; once it returns, no callback comes. Running turns are
        cancelled first: the free of a manager waits for the turns it still runs, up to ten
        seconds."""
        with self.held_lock:
            held, self.held = list(self.held.items()), {}
        failures = []

        def attempt(fn, *args):
            try:
                return self.invoke(fn, *args)
            except CallFailed as failure:
                failures.append(failure)

        for handle, (kind, _) in held:
            if kind == "nativeturnhandle":
                clone = attempt(self.lib.garrul_ffi_fn_clone_nativeturnhandle, handle)
                if clone:
                    attempt(self.lib.garrul_ffi_fn_method_nativeturnhandle_cancel, clone)
        # One that fails leaves the others to be freed all the same.
        for handle, (kind, count) in reversed(held):
            for _ in range(count):
                attempt(getattr(self.lib, "garrul_ffi_fn_free_" + kind), handle)
        self.freed_at_exit = True
        if failures:
            raise failures[0]

    def text(self, value):
        data = value.encode("utf-8")
        raw = (c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
        status = CallStatus()
        buf = self.lib.garrul_ffi_buffer_from_bytes(BorrowedBytes(len(data), raw), byref(status))
        if status.code != 0:
            raise CallFailed("buffer_from_bytes")
        return buf

    def take(self, buf):
        data = ctypes.string_at(buf.data, buf.length) if buf.length else b""
        status = CallStatus()
        self.lib.garrul_ffi_buffer_free(buf, byref(status))
        return data.decode("utf-8")

    def call(self, fn, *args):
        """Calls an operation and keeps count of the references it makes and releases: an object
        it makes is held, a clone adds a reference to a held object, and a method (which consumes
        the reference passed as its object, also when it fails) or a free releases one."""
        name = fn.__name__
        handle = args[0] if args else None
        releases = name.startswith(("garrul_ffi_fn_method_", "garrul_ffi_fn_free_"))
        try:
            result = self.invoke(fn, *args)
        finally:
            if releases:
                self.count(handle, -1)
        kind = made_kind(name)
        if kind and result:
            with self.held_lock:
                self.held.setdefault(result, [kind, 0])[1] += 1
        elif name.startswith("garrul_ffi_fn_clone_") and result:
            self.count(result, 1)
        return result

    def count(self, handle, change):
        with self.held_lock:
            entry = self.held.get(handle)
            if entry is None:
                return
            entry[1] += change
            if entry[1] <= 0:
                del self.held[handle]

    def invoke(self, fn, *args):
        """Calls an operation, raising CallFailed with its failure text."""
        status = CallStatus()
        result = fn(*args, byref(status))
        if status.code != 0:
            raise CallFailed(self.take(status.error_buf))
        return result


# The operations that make an object, by name, and the type of what they make.
MADE_BY = [
    (re.compile(r"garrul_ffi_fn_func_new_\w+_ephemeral_manager$"), "nativeephemeralmanager"),
    (re.compile(r"garrul_ffi_fn_func_new_\w+_manager$"), "nativeconversationmanager"),
    (re.compile(r"garrul_ffi_fn_method_nativeconversationmanager_(create|create_with_config|resume)$"),
     "nativesession"),
    (re.compile(r"garrul_ffi_fn_method_native(session|ephemeralmanager)_(send|answer_question|answer_permission)$"),
     "nativeturnhandle"),
]


def made_kind(name):
    return next((kind for pattern, kind in MADE_BY if pattern.match(name)), None)


class Listeners:
    """The program side of the callback interface: one record per listener handle."""

    def __init__(self, library):
        self.library = library
        self.lock = threading.Condition()
        self.events = {}
        self.frees = {}
        self.next = 100
        self.table = VTable(ON_EVENT(self.on_event), FREE(self.free))

    def new(self):
        with self.lock:
            self.next += 1
            self.events[self.next] = []
            return self.next

    def too_late(self):
        if self.library.freed_at_exit:
            os.write(2, b"a callback came after the objects were freed at exit\n")
            os._exit(3)

    def on_event(self, handle, event_json, _return, status):
        self.too_late()
        text = self.library.take(event_json)
        with self.lock:
            self.events[handle].append(json.loads(text))
            self.lock.notify_all()
        status[0].code = 0

    def free(self, handle):
        self.too_late()
        with self.lock:
            self.frees[handle] = self.frees.get(handle, 0) + 1
            self.lock.notify_all()

    def wait_finished(self, handle, timeout=30.0):
        with self.lock:
            done = self.lock.wait_for(
                lambda: any(e["type"] == "turn_finished" for e in self.events[handle]), timeout)
            if not done:
                raise AssertionError("no turn_finished for listener %d: %r" % (handle, self.events[handle]))
            return list(self.events[handle])

    def wait_freed(self, handle, timeout=30.0):
        with self.lock:
            self.lock.wait_for(lambda: handle in self.frees, timeout)
            return self.frees.get(handle, 0)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_contract(library, header):
    lib = library.lib
    version = int(re.search(r"#define GARRUL_FFI_CONTRACT_VERSION (\d+)u", header).group(1))
    check(lib.garrul_ffi_contract_version() == version == 29, "contract version")
    listed = re.findall(r"X\((\w+), (0x[0-9a-f]{4}),", header)
    check(len(listed) == 18, "18 checksummed operations listed, found %d" % len(listed))
    for name, value in listed:
        fn = getattr(lib, "garrul_ffi_checksum_" + name)
        fn.restype = c_uint16
        check(fn() == int(value, 16), "checksum of " + name)


def check_demo_manager(library):
    lib = library.lib
    listeners = Listeners(library)
    lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener(byref(listeners.table))

    manager = library.hold("nativeephemeralmanager",
                           library.call(lib.garrul_ffi_fn_func_new_mock_ephemeral_manager, library.text("")))

    def this():
        return library.call(lib.garrul_ffi_fn_clone_nativeephemeralmanager, manager)

    turns = []

    def send(text):
        handle = listeners.new()
        turns.append(library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_send, this(),
                                  library.text(text), handle))
        library.hold("nativeturnhandle", turns[-1])
        return handle, listeners.wait_finished(handle)

    # A plain turn.
    handle, events = send("What is one plus two?")
    check([e["type"] for e in events] == ["message_appended", "message_updated", "turn_finished"], events)
    check(events[1]["delta"] == {"type": "text", "text": "3"}, events[1])
    check(events[2]["result"] == {"type": "ok"}, events[2])
    check([e["seq"] for e in events] == sorted(e["seq"] for e in events), "numbers grow")

    # A permission request, denied.
    handle, events = send("May I have permission?")
    check(events[0]["type"] == "permission_requested", events)
    request = events[0]["request"]
    check(request["tool_name"] == "Bash" and request["input"] == {"command": "echo ok"}, request)
    answer = listeners.new()
    turns.append(library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_answer_permission, this(),
                              library.text(request["id"]),
                              library.text(json.dumps({"type": "deny", "message": "no shell today"})), answer))
    library.hold("nativeturnhandle", turns[-1])
    events = listeners.wait_finished(answer)
    check([e["type"] for e in events] == ["permission_responded", "state_changed", "turn_finished"], events)
    check(events[0]["decision"] == {"type": "deny", "message": "no shell today"}, events[0])
    check(events[1]["state"] == "idle", events[1])

    # A question, answered.
    handle, events = send("multiple choice, please")
    check(events[0]["type"] == "question_asked", events)
    question = events[0]["questions"][0]
    check(question["prompt"] == "Pick the result of 1 + 2." and
          [o["label"] for o in question["options"]] == ["1", "2", "3"], question)
    answer = listeners.new()
    turns.append(library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_answer_question, this(),
                              library.text(events[0]["id"]),
                              library.text(json.dumps({question["prompt"]: "3"})), answer))
    library.hold("nativeturnhandle", turns[-1])
    events = listeners.wait_finished(answer)
    check([e["type"] for e in events] == ["question_answered", "state_changed", "turn_finished"], events)
    check(events[0]["answers"] == {question["prompt"]: "3"}, events[0])

    snapshot = json.loads(library.take(library.call(
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json, this())))
    check(snapshot["title"] == "Ephemeral" and snapshot["state"] == "idle", snapshot)
    # The manager forgets a request's messages once its clearing turn has ended, which may come
    # before the snapshot: until then the answered question is there.
    check(not snapshot["messages"] or
          any(m["kind"] == "question" and m["content"] == "3" for m in snapshot["messages"]), snapshot)

    # A bad answer fails the call with its context phrase and still releases the listener.
    bad = listeners.new()
    try:
        library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_answer_question, this(),
                     library.text("not a uuid"), library.text("{}"), bad)
        raise AssertionError("a bad question id was accepted")
    except CallFailed as failure:
        check(str(failure).startswith("valid question UUID: "), str(failure))

    for handle in list(listeners.events):
        check(listeners.wait_freed(handle) == 1, "listener %d released once" % handle)
    for turn in turns:
        library.free(turn)
    library.free(manager)
    # Every reference the methods took was counted back.
    check(not library.held, "references left after every free: %r" % library.held)
    return listeners


EXIT_RUNS = 20
# At once: the runs are independent processes. A run's bound is one that only a run that never
# ends misses, also when the machine is busy.
EXIT_RUNS_AT_ONCE = 4
EXIT_RUN_SECONDS = 300


def start_turn(library, listeners, program, text):
    """A Claude ephemeral manager over the program, and a turn on it: the manager, the turn's
    listener and its handle, both objects held."""
    lib = library.lib
    executable = library.text(json.dumps({"type": "path", "path": program}))
    manager = library.hold("nativeephemeralmanager", library.call(
        lib.garrul_ffi_fn_func_new_claude_ephemeral_manager, executable, library.text("")))
    handle = listeners.new()
    turn = library.hold("nativeturnhandle", library.call(
        lib.garrul_ffi_fn_method_nativeephemeralmanager_send,
        library.call(lib.garrul_ffi_fn_clone_nativeephemeralmanager, manager), library.text(text), handle))
    return manager, handle, turn


def start_turn_by_call(library, listeners, program, text):
    """The same made through Library.call alone, as a host that uses its methods does."""
    lib = library.lib
    executable = library.text(json.dumps({"type": "path", "path": program}))
    manager = library.call(lib.garrul_ffi_fn_func_new_claude_ephemeral_manager, executable, library.text(""))
    handle = listeners.new()
    turn = library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_send,
                        library.call(lib.garrul_ffi_fn_clone_nativeephemeralmanager, manager), library.text(text),
                        handle)
    return manager, handle, turn


# How the hosts that leave in the middle of a turn make their objects.
TURN_STARTERS = {"start_turn": start_turn, "call": start_turn_by_call}


def one_turn_then_exit(library_path, program):
    """One run: a turn on a Claude ephemeral manager, the manager freed, and the interpreter
    ends at once, as a short script does."""
    library = Library(library_path)
    lib = library.lib
    listeners = Listeners(library)
    lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener(byref(listeners.table))
    manager, handle, turn = start_turn(library, listeners, program, "Say hello, please")
    events = listeners.wait_finished(handle, timeout=EXIT_RUN_SECONDS)
    check(events[-1]["type"] == "turn_finished" and events[-1]["result"] == {"type": "ok"}, events[-1])
    library.free(turn)
    library.free(manager)
    # The listener was released before the manager's free returned.
    check(listeners.frees == {handle: 1}, "listeners released by then: %r" % listeners.frees)


def exit_in_the_middle_of_a_turn(library_path, starter, program, text, ctrl_c=False):
    """One run: a turn on a Claude ephemeral manager (made by the starter named), and the
    interpreter leaves with sys.exit once the answer has begun, while the turn's later events are
    on their way, freeing nothing by hand.
    By the time the interpreter finalizes (after every atexit function) the library must have
    released the listener: the library calls nothing after that.
    With ctrl_c, Ctrl-C comes first: Python's own handler makes it a KeyboardInterrupt, which the
    host takes a moment to tidy up after before it leaves. The library's handler, in front of
    Python's, has ended the agent by then, before anything could be cancelled: the turn must end
    interrupted all the same, the conversation idle before it."""
    holder = {}

    def released_before_finalizing():
        listeners, handle = holder["listeners"], holder["handle"]
        with listeners.lock:
            released = handle in listeners.frees
            ending = [(e["type"], e.get("state") or e.get("result", {}).get("type"))
                      for e in listeners.events[handle][-2:]]
        if not released:
            print("the listener was not released before the interpreter finalized", file=sys.stderr, flush=True)
            os._exit(3)
        if ctrl_c and ending != [("state_changed", "idle"), ("turn_finished", "user_interrupted")]:
            print("the turn Ctrl-C interrupted ended with %r" % listeners.events[handle][-2:], file=sys.stderr,
                  flush=True)
            os._exit(3)

    # Registered first, so that it runs after every other atexit function.
    atexit.register(released_before_finalizing)
    # As an interactive interpreter has it, also when this one was started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    library = Library(library_path)
    lib = library.lib
    listeners = Listeners(library)
    lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener(byref(listeners.table))
    manager, handle, turn = TURN_STARTERS[starter](library, listeners, program, text)
    holder.update(listeners=listeners, handle=handle)
    with listeners.lock:
        begun = listeners.lock.wait_for(
            lambda: any(e["type"] == "message_appended" for e in listeners.events[handle]), EXIT_RUN_SECONDS)
    check(begun, "the answer did not begin: %r" % listeners.events[handle])
    # Kept as a script keeps them, in its module's globals.
    global SCRIPT_OBJECTS
    SCRIPT_OBJECTS = (library, listeners, manager, turn)
    if ctrl_c:
        try:
            signal.raise_signal(signal.SIGINT)
            time.sleep(EXIT_RUN_SECONDS)
        except KeyboardInterrupt:
            time.sleep(0.5)
    sys.exit(0)


def marked_processes(marker):
    """The processes whose environment holds the marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def check_exits(library_path, header_path, program, environment, mid_turn_text, long_text):
    """Twenty runs of one_turn_then_exit, twenty of exit_in_the_middle_of_a_turn (with that text)
    for each way of making the objects, and twenty that Ctrl-C interrupts in the middle of a turn
    (with a text whose answer takes a while), each in an interpreter of its own."""
    marker = "GARRUL_EXIT_TEST=" + uuid.uuid4().hex
    # (name, arguments): the one-turn hosts, and a mid-turn host for each way of making objects.
    kinds = [("--one-turn-then-exit", ["--one-turn-then-exit", program])]
    kinds += [("--exit-in-the-middle-of-a-turn " + starter,
               ["--exit-in-the-middle-of-a-turn", starter, program, mid_turn_text]) for starter in TURN_STARTERS]
    kinds.append(("--ctrl-c-in-the-middle-of-a-turn", ["--ctrl-c-in-the-middle-of-a-turn", program, long_text]))

    def run(index):
        name, arguments = kinds[index % len(kinds)]
        with tempfile.TemporaryDirectory(prefix="exit-run-") as tmp:
            env = dict(os.environ, TMPDIR=tmp, **environment)
            env["GARRUL_EXIT_TEST"] = marker.split("=", 1)[1]
            done = subprocess.run([sys.executable, __file__, library_path, header_path] + arguments, env=env,
                                  capture_output=True, text=True, timeout=EXIT_RUN_SECONDS)
            left = [n for n in os.listdir(tmp) if n.startswith("garrul-ephemeral-")]
        # A failure in an exit function leaves the status at 0 and says so on standard error.
        return name, done.returncode, done.stderr[-2000:], left

    with ThreadPoolExecutor(EXIT_RUNS_AT_ONCE) as pool:
        results = list(pool.map(run, range(len(kinds) * EXIT_RUNS)))
    failed = [r for r in results if r[1] != 0 or r[3] or "Exception ignored" in r[2]]
    for kind, code, stderr, left in failed:
        how = "signal %d" % -code if code < 0 else "exit status %d" % code
        print("run %s: %s, folders left %r\n%s" % (kind, how, left, stderr), file=sys.stderr)
    bad = {name: sum(1 for r in failed if r[0] == name) for name, _ in kinds}
    check(not any(bad.values()), "runs that did not exit cleanly, of %d each: %r" % (EXIT_RUNS, bad))
    # The agents went with their hosts (a killed one may take a moment to be gone).
    deadline = time.monotonic() + 30
    while marked_processes(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not marked_processes(marker), "agents outlived their hosts: %r" % marked_processes(marker))


def real_agent_environment(root, standin_script):
    """The stand-in of the model API, and the environment that sends the agent to it; the
    stand-in stops when its standard input closes."""
    for sub in ("home", "config"):
        os.makedirs(os.path.join(root, sub))
    standin = subprocess.Popen([sys.executable, standin_script, "--log", os.path.join(root, "requests.jsonl")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(standin.stdout.readline())
    env = {"HOME": os.path.join(root, "home"), "CLAUDE_CONFIG_DIR": os.path.join(root, "config"),
           "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % port, "ANTHROPIC_API_KEY": "sk-standin-dummy",
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
           "CLAUDE_CODE_MAX_RETRIES": "0"}
    # The agent refuses its bypass-permissions mode to root unless it runs in a sandbox.
    if os.geteuid() == 0:
        env["IS_SANDBOX"] = "1"
    return standin, env


def main():
    library_path, header_path, *rest = sys.argv[1:]
    if rest[:1] == ["--one-turn-then-exit"]:
        one_turn_then_exit(library_path, rest[1])
        return
    if rest[:1] == ["--exit-in-the-middle-of-a-turn"]:
        exit_in_the_middle_of_a_turn(library_path, rest[1], rest[2], rest[3])
        return
    if rest[:1] == ["--ctrl-c-in-the-middle-of-a-turn"]:
        exit_in_the_middle_of_a_turn(library_path, "start_turn", rest[1], rest[2], ctrl_c=True)
        return
    library = Library(library_path)
    with open(header_path, encoding="utf-8") as f:
        check_contract(library, f.read())
    if rest[:1] == ["--real-agent"]:
        peers, version, standin_script = rest[1:4]
        peers = os.environ.get("MURMELO_PEERS_DIR") or peers
        program = os.path.join(peers, "claude-code-" + version, "node_modules", ".bin", "claude")
        try:
            reported = subprocess.run([program, "--version"], capture_output=True, text=True).stdout
        except OSError:
            reported = ""
        if not reported.startswith(version + " "):
            print("skipped: the claude agent %s does not start at %s (scripts/setup installs it)" % (version, program))
            sys.exit(77)
        with tempfile.TemporaryDirectory(prefix="exit-agent-") as root:
            standin, env = real_agent_environment(root, standin_script)
            try:
                # The real agent sends the rest of a short answer within milliseconds.
                check_exits(library_path, header_path, program, env, "Say hello, please", "Count to 300 STANDIN-SLOW")
                if rest[4:5] == ["--c-client"]:
                    # After a turn; and while a long answer streams (the stand-in's slow text).
                    slow = "Count to 300 STANDIN-SLOW"
                    for name, arguments in (("after a turn", [program]),
                                            ("mid-turn", ["--mid-turn", program, slow]),
                                            ("quick exit mid-turn", ["--quick-exit", program, slow]),
                                            ("freed mid-turn", ["--free-mid-turn", program, slow])):
                        done = subprocess.run([rest[5]] + arguments, env=dict(os.environ, **env),
                                              capture_output=True, text=True)
                        check(done.returncode == 0, "the C client's runs %s: %s" % (name, done.stderr[-4000:]))
                        print("C client %s: %s" % (name, done.stdout.strip()))
            finally:
                standin.stdin.close()
                standin.wait()
        print("ctypes client over the real agent: ok")
        return
    # Kept: the library holds the callback table they registered.
    listeners = check_demo_manager(library)
    if rest[:1] == ["--mock-claude"]:
        check_exits(library_path, header_path, rest[1], {"MOCK_CLAUDE_SCENARIO": "plain_turn"},
                    "@many_blocks keep talking", "@many_blocks keep talking")
    print("ctypes client: ok")
    del listeners


if __name__ == "__main__":
    main()
