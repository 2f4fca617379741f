#!/usr/bin/python3
"""scripts/setup counts a package as dpkg does: installed also while its triggers are pending or
awaited (dpkg runs them later); one that dpkg left unpacked or half-configured is there but
unfinished, so apt-get finishes it without an `apt-get update` and setup does not name it as one
it installs; only a package that is not there (unknown to dpkg, not installed, or only its
configuration files left) is named as installed now, after `apt-get update`. scripts/setup app runs
against stand-ins of dpkg-query, apt-get and sudo, which note how they are called.

  setup_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile

FAKE_DPKG_QUERY = """#!/bin/sh
# Prints "PACKAGE STATUS" for each package named in $FAKE_DPKG, as dpkg-query -W does.
status=0
for name in "$@"; do
  case "$name" in -*) continue ;; esac
  line="$(grep -E "^$name(:[a-z0-9]+)? " "$FAKE_DPKG")" || { echo "dpkg-query: no packages found matching $name" >&2; status=1; continue; }
  printf '%s\\n' "$line"
done
exit $status
"""
NOTE_CALL = """#!/bin/sh
echo "$(basename "$0") $*" >>"$FAKE_CALLS"
"""
RUN_AS_GIVEN = """#!/bin/sh
exec "$@"
"""


def run_setup(source_dir, statuses):
    """setup's standard error and the apt-get calls, with dpkg saying `statuses` of the app tier's
    packages (every other one installed)."""
    work = tempfile.mkdtemp(prefix="setup-test-")
    try:
        listed = subprocess.run([os.path.join(source_dir, "scripts/setup"), "--list", "app"], check=True,
                                capture_output=True, text=True).stdout.split()
        table = [statuses.get(name, "%s installed" % name) for name in listed]
        with open(os.path.join(work, "dpkg"), "w") as f:
            f.write("".join(line + "\n" for line in table if line))
        fake = os.path.join(work, "bin")
        os.makedirs(fake)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", NOTE_CALL), ("sudo", RUN_AS_GIVEN)):
            with open(os.path.join(fake, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(fake, name), 0o755)
        environment = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], FAKE_DPKG=os.path.join(work, "dpkg"),
                           FAKE_CALLS=os.path.join(work, "calls"))
        run = subprocess.run([os.path.join(source_dir, "scripts/setup"), "app"], env=environment,
                             capture_output=True, text=True, timeout=60)
        calls = open(environment["FAKE_CALLS"]).read() if os.path.exists(environment["FAKE_CALLS"]) else ""
        return run.returncode, run.stderr, calls
    finally:
        shutil.rmtree(work, ignore_errors=True)


# dpkg's answer for some of the tier's packages (a line, or none: unknown to dpkg), and what setup
# then says and asks of apt-get.
CASES = [
    ("every package installed, some with triggers to run",
     {"cmake": "cmake triggers-pending", "libfmt-dev": "libfmt-dev:amd64 triggers-awaited",
      "qt6-base-dev": "qt6-base-dev:amd64 installed\nqt6-base-dev:i386 half-configured"},
     "", ""),
    ("some not there at all",
     {"ccache": "", "libxtst-dev": "libxtst-dev not-installed", "libfmt-dev": "libfmt-dev config-files",
      "cmake": "cmake triggers-pending"},
     "setup: installing ccache libfmt-dev libxtst-dev\n",
     "apt-get update -qq\napt-get install -y -qq --no-install-recommends ccache libfmt-dev libxtst-dev\n"),
    ("some that dpkg left unfinished",
     {"git": "git half-configured", "libicu-dev": "libicu-dev:amd64 unpacked"},
     "setup: finishing the install of git libicu-dev\n",
     "apt-get install -y -qq --no-install-recommends git libicu-dev\n"),
    ("both",
     {"git": "git half-installed", "ninja-build": ""},
     "setup: installing ninja-build\nsetup: finishing the install of git\n",
     "apt-get update -qq\napt-get install -y -qq --no-install-recommends ninja-build git\n"),
]


def main():
    source_dir = sys.argv[1]
    wrong = []
    for name, statuses, said, asked in CASES:
        status, err, calls = run_setup(source_dir, statuses)
        if (status, err, calls) != (0, said, asked):
            wrong.append("%s:\n    status %s\n    said: %r (expected %r)\n    apt-get: %r (expected %r)"
                         % (name, status, err, said, calls, asked))
    if wrong:
        print("scripts/setup does not count packages as dpkg does:\n  " + "\n  ".join(wrong))
        return 1
    print("%d cases" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
