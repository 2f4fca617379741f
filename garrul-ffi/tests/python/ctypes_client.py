#!/usr/bin/env python3
"""An independent client of libgarrul_ffi written with ctypes.

Usage: ctypes_client.py LIBRARY HEADER [--mock-claude PROGRAM]
       ctypes_client.py LIBRARY HEADER --real-agent PEERS_DIR VERSION STANDIN_SCRIPT [--c-client PROGRAM]

Checks the contract against the values listed in the header, then drives the demo ephemeral
manager through a plain turn, a permission request that it denies, and a question that it
answers, checking every event it receives and that every listener handle is released once.

With an agent program (the mock agent, or the real agent talking to the model API's stand-in), it
then runs twenty interpreters that each run one turn on a Claude ephemeral manager over that
program, free the manager and exit at once: every one must exit with status 0, and leave no agent
and no temporary folder behind. The real agent's runs alone are made with --real-agent (the agent
that scripts/setup installs into PEERS_DIR, or MURMELO_PEERS_DIR), followed by the same runs of the
C client given; they exit with status 77 (skipped) when that agent does not start.
"""
import ctypes
import json
import os
import re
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
        lib.garrul_ffi_fn_clone_nativeephemeralmanager.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_clone_nativeephemeralmanager.restype = c_void_p
        lib.garrul_ffi_fn_free_nativeephemeralmanager.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_free_nativeephemeralmanager.restype = None
        lib.garrul_ffi_fn_free_nativeturnhandle.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_free_nativeturnhandle.restype = None
        lib.garrul_ffi_fn_method_nativeephemeralmanager_send.argtypes = [c_void_p, ByteBuffer, c_uint64,
                                                                         POINTER(CallStatus)]
        lib.garrul_ffi_fn_method_nativeephemeralmanager_send.restype = c_void_p
        for name in ("answer_question", "answer_permission"):
            fn = getattr(lib, "garrul_ffi_fn_method_nativeephemeralmanager_" + name)
            fn.argtypes = [c_void_p, ByteBuffer, ByteBuffer, c_uint64, POINTER(CallStatus)]
            fn.restype = c_void_p
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json.argtypes = [c_void_p, POINTER(CallStatus)]
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json.restype = ByteBuffer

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
        status = CallStatus()
        result = fn(*args, byref(status))
        if status.code != 0:
            raise CallFailed(self.take(status.error_buf))
        return result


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

    def on_event(self, handle, event_json, _return, status):
        text = self.library.take(event_json)
        with self.lock:
            self.events[handle].append(json.loads(text))
            self.lock.notify_all()
        status[0].code = 0

    def free(self, handle):
        with self.lock:
            self.frees[handle] = self.frees.get(handle, 0) + 1
            self.lock.notify_all()

    def wait_finished(self, handle, timeout=5.0):
        with self.lock:
            done = self.lock.wait_for(
                lambda: any(e["type"] == "turn_finished" for e in self.events[handle]), timeout)
            if not done:
                raise AssertionError("no turn_finished for listener %d: %r" % (handle, self.events[handle]))
            return list(self.events[handle])

    def wait_freed(self, handle, timeout=5.0):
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

    manager = library.call(lib.garrul_ffi_fn_func_new_mock_ephemeral_manager, library.text(""))

    def this():
        return library.call(lib.garrul_ffi_fn_clone_nativeephemeralmanager, manager)

    turns = []

    def send(text):
        handle = listeners.new()
        turns.append(library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_send, this(),
                                  library.text(text), handle))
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
    events = listeners.wait_finished(answer)
    check([e["type"] for e in events] == ["question_answered", "state_changed", "turn_finished"], events)
    check(events[0]["answers"] == {question["prompt"]: "3"}, events[0])

    snapshot = json.loads(library.take(library.call(
        lib.garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json, this())))
    check(snapshot["title"] == "Ephemeral" and snapshot["state"] == "idle", snapshot)
    check(any(m["kind"] == "question" and m["content"] == "3" for m in snapshot["messages"]), snapshot)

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
        library.call(lib.garrul_ffi_fn_free_nativeturnhandle, turn)
    library.call(lib.garrul_ffi_fn_free_nativeephemeralmanager, manager)
    return listeners


EXIT_RUNS = 20
# At once: the runs are independent processes. A run's bound is one that only a run that never
# ends misses, also when the machine is busy.
EXIT_RUNS_AT_ONCE = 4
EXIT_RUN_SECONDS = 300


def one_turn_then_exit(library_path, program):
    """One run: a turn on a Claude ephemeral manager, the manager freed, and the interpreter
    ends at once, as a short script does."""
    library = Library(library_path)
    lib = library.lib
    lib.garrul_ffi_fn_func_new_claude_ephemeral_manager.argtypes = [ByteBuffer, ByteBuffer, POINTER(CallStatus)]
    lib.garrul_ffi_fn_func_new_claude_ephemeral_manager.restype = c_void_p
    listeners = Listeners(library)
    lib.garrul_ffi_fn_init_callback_vtable_nativesessionlistener(byref(listeners.table))
    manager = library.call(lib.garrul_ffi_fn_func_new_claude_ephemeral_manager,
                           library.text(json.dumps({"type": "path", "path": program})), library.text(""))
    handle = listeners.new()
    turn = library.call(lib.garrul_ffi_fn_method_nativeephemeralmanager_send,
                        library.call(lib.garrul_ffi_fn_clone_nativeephemeralmanager, manager),
                        library.text("Say hello, please"), handle)
    events = listeners.wait_finished(handle, timeout=EXIT_RUN_SECONDS)
    check(events[-1]["type"] == "turn_finished" and events[-1]["result"] == {"type": "ok"}, events[-1])
    library.call(lib.garrul_ffi_fn_free_nativeturnhandle, turn)
    library.call(lib.garrul_ffi_fn_free_nativeephemeralmanager, manager)
    # The listener was released before the manager's free returned.
    check(listeners.frees == {handle: 1}, "listeners released by then: %r" % listeners.frees)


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


def check_exits(library_path, header_path, program, environment):
    """Twenty runs of one_turn_then_exit, each in an interpreter of its own."""
    marker = "GARRUL_EXIT_TEST=" + uuid.uuid4().hex

    def run(index):
        with tempfile.TemporaryDirectory(prefix="exit-run-") as tmp:
            env = dict(os.environ, TMPDIR=tmp, **environment)
            env["GARRUL_EXIT_TEST"] = marker.split("=", 1)[1]
            done = subprocess.run([sys.executable, __file__, library_path, header_path, "--one-turn-then-exit",
                                   program], env=env, capture_output=True, text=True, timeout=EXIT_RUN_SECONDS)
            left = [n for n in os.listdir(tmp) if n.startswith("garrul-ephemeral-")]
        return index, done.returncode, done.stderr[-2000:], left

    with ThreadPoolExecutor(EXIT_RUNS_AT_ONCE) as pool:
        results = list(pool.map(run, range(EXIT_RUNS)))
    failed = [r for r in results if r[1] != 0 or r[3]]
    for index, code, stderr, left in failed:
        print("run %d: exit status %d, folders left %r\n%s" % (index, code, left, stderr), file=sys.stderr)
    check(not failed, "%d of %d runs did not exit cleanly" % (len(failed), EXIT_RUNS))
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
                check_exits(library_path, header_path, program, env)
                if rest[4:5] == ["--c-client"]:
                    done = subprocess.run([rest[5], program], env=dict(os.environ, **env), capture_output=True,
                                          text=True)
                    check(done.returncode == 0, "the C client's runs: %s" % done.stderr[-4000:])
            finally:
                standin.stdin.close()
                standin.wait()
        print("ctypes client over the real agent: ok")
        return
    # Kept: the library holds the callback table they registered.
    listeners = check_demo_manager(library)
    if rest[:1] == ["--mock-claude"]:
        check_exits(library_path, header_path, rest[1], {"MOCK_CLAUDE_SCENARIO": "plain_turn"})
    print("ctypes client: ok")
    del listeners


if __name__ == "__main__":
    main()
