#!/usr/bin/python3
"""Every program the build makes, and every script among the developer tools, keeps the
command-line conventions: --help and -h print its usage on standard output, nothing on standard
error, and end with status 0; an option it does not know is named on standard error and ends with
another status; "--" ends the options, so that "--help" after it is no call for help and nothing
after it is an unknown option (those programs that take operands take them; the others name the
first as an unexpected argument). None of these calls writes anything into the folder it is started
from or into the home folder (each runs in an empty folder of its own, with a scratch home and XDG
folders, no display and nothing on standard input).

  help_test.py BUILD_DIR SOURCE_DIR BINARIES

BINARIES lists the programs and shared libraries the build makes, one a line; the scripts the
build copies into bin/ are checked as well."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

# Each call and what it must do: "help" (the usage on standard output, status 0), "named" (the
# argument named on standard error, another status), "refused" or "done" (operands only, no help
# and no unknown option; a status other than 0, or 0). After "--" come operands that none of the
# programs acts on: at most two are taken where a program takes a fixed number, and a third is
# one too many.
CALLS = [(("--help",), "help"), (("-h",), "help"), (("--no-such-option",), "named"),
         (("--", "--help", "-h", "--no-such-option"), "refused")]
# Takes the options of another program and passes over those it does not use (the agent's
# stand-in): it is asked for its usage only.
TAKES_ANY_OPTION = {"mock-claude"}
# Programs that act on any number of operands, and the call after "--" they get instead: one that
# reaches nothing outside (the demonstration back end rather than the agent).
END_OF_OPTIONS_CALLS = {"garrul-client": (("--mock", "--", "--help", "-h"), "done")}
# The scripts among the developer tools, run as they are.
SCRIPTS = ["tools/capture-delay/capture-delay", "tools/onnx2mlrt/onnx2mlrt", "tools/opref/make_op_fixtures.py",
           "tools/vad-bundle/silero-unified", "tools/xoshiro-reference/generate"]
KEPT_FROM_THE_ENVIRONMENT = ["PATH", "LANG", "LC_ALL", "MURMELO_PEERS_DIR"]


def is_library(path):
    name = os.path.basename(path)
    return ".so" in name and (name.endswith(".so") or name.split(".so", 1)[1].replace(".", "").isdigit())


def programs(build_dir, source_dir, binaries):
    found, missing = [], []
    with open(binaries) as listed:
        for line in listed:
            path = line.strip()
            if not path or is_library(path):
                continue
            (found if os.path.exists(path) else missing).append(path)
    if missing:
        sys.exit("not built (the check needs the whole build):\n  " + "\n  ".join(missing))
    folder = os.path.join(build_dir, "bin")
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if path in found or os.path.islink(path) or not os.path.isfile(path) or is_library(path):
            continue
        with open(path, "rb") as f:
            if f.read(2) == b"#!":
                found.append(path)
    return found + [os.path.join(source_dir, script) for script in SCRIPTS]


def check(program, call, expected, scratch):
    """What is wrong with one call (a tuple of arguments), or None."""
    work = tempfile.mkdtemp(dir=scratch)
    cwd, home = os.path.join(work, "cwd"), os.path.join(work, "home")
    os.makedirs(cwd)
    os.makedirs(home)
    environment = {name: os.environ[name] for name in KEPT_FROM_THE_ENVIRONMENT if name in os.environ}
    environment.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_STATE_HOME=home + "/state",
                       XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache", TMPDIR=work)
    wrong = []
    try:
        run = subprocess.run([program, *call], cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120)
        out, err, status = run.stdout, run.stderr, run.returncode
    except subprocess.TimeoutExpired as e:
        out, err, status = e.stdout or b"", e.stderr or b"", "a timeout"
    if expected == "named":
        if status == 0 or not isinstance(status, int) or status < 0:
            wrong.append("ended with %s" % status)
        if call[-1].encode() not in err:
            wrong.append("did not name it on standard error")
    elif expected in ("refused", "done"):
        if (status != 0) if expected == "done" else (status == 0 or not isinstance(status, int) or status < 0):
            wrong.append("ended with %s" % status)
        if out.startswith(b"usage:"):
            wrong.append("printed its usage")
        if b"unknown option" in err:
            wrong.append("took an argument after \"--\" for an option")
    else:
        if status != 0:
            wrong.append("ended with %s" % status)
        if not out:
            wrong.append("printed nothing on standard output")
        if err:
            wrong.append("printed on standard error")
    left = [os.path.join(top, name) for folder in (cwd, home) for top, dirs, files in os.walk(folder)
            for name in dirs + files]
    if left:
        wrong.append("left " + " ".join(left))
    shutil.rmtree(work, ignore_errors=True)
    if not wrong:
        return None
    said = err.decode(errors="replace").strip().replace("\n", "\n      ")
    return "%s %s: %s\n    standard error: %s" % (os.path.basename(program), " ".join(call), "; ".join(wrong), said)


def main():
    build_dir, source_dir, binaries = sys.argv[1:4]
    found = programs(build_dir, source_dir, binaries)
    scratch = os.path.join(build_dir, "Testing", "help-check")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    calls = []
    for program in found:
        name = os.path.basename(program)
        for call, expected in CALLS:
            if expected == "refused":
                call, expected = END_OF_OPTIONS_CALLS.get(name, (call, expected))
            if expected == "help" or name not in TAKES_ANY_OPTION:
                calls.append((program, call, expected))
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        wrong = [w for w in pool.map(lambda c: check(*c, scratch), calls) if w]
    shutil.rmtree(scratch, ignore_errors=True)
    if wrong:
        print("programs that do not keep the command-line conventions:\n  " + "\n  ".join(wrong))
        return 1
    print("%d programs checked" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
