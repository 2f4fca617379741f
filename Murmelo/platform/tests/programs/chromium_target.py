#!/usr/bin/python3
"""Debian's Chromium, started as people start it, with one page in front.

  chromium_target.py PAGE --report FILE

PAGE is one of: textarea, input, editable (a contenteditable block),
address_bar (the page "body" with the address bar focused and emptied),
body (nothing editable), readonly (a read-only textarea), button (a button
focused), paste_handler (a page that takes the paste event itself, with
nothing editable). The page's focused field shows its text in the window's
title, which this program reports as one line "text: <field>" appended to
FILE on each change; "ready" once the window is in front with the field
focused. The address bar's text is not in the title: the test copies it.

Chromium runs without accessibility switches, as people start it, with a
fresh profile removed at the end; --no-sandbox since the tests run as
root, and nothing that goes to the network on this closed one.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARK = "murmelo-page:"
SHOW = "document.title='" + MARK + "'+"
PAGES = {
    "textarea": '<textarea autofocus oninput="' + SHOW + 'this.value"></textarea>',
    "input": '<input autofocus oninput="' + SHOW + 'this.value">',
    "editable": '<div id=f contenteditable style="min-height:5em" oninput="' + SHOW + 'this.textContent"></div>'
                "<script>document.getElementById('f').focus()</script>",
    "body": "<p>Nothing editable here.</p>",
    "readonly": "<textarea autofocus readonly>fixed</textarea>",
    "button": "<button autofocus>Press</button>",
    "paste_handler": "<p>Takes the paste itself.</p><script>let got = '';"
                     "document.addEventListener('paste', e => {got += e.clipboardData.getData('text/plain');"
                     "document.title='" + MARK + "'+got; e.preventDefault();})</script>",
}
PAGES["address_bar"] = PAGES["body"]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page", choices=sorted(PAGES))
    parser.add_argument("--report", required=True)
    args = parser.parse_args()

    def report(line):
        with open(args.report, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    folder = tempfile.mkdtemp(prefix="murmelo-chromium.")
    page = os.path.join(folder, "page.html")
    with open(page, "w", encoding="utf-8") as out:
        out.write("<!doctype html><title>" + MARK + "</title>" + PAGES[args.page])
    browser = subprocess.Popen(
        ["/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--password-store=basic",
         "--user-data-dir=" + os.path.join(folder, "profile"), "file://" + page],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(*_):
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(folder, ignore_errors=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)

    window = ""
    for _ in range(600):
        if browser.poll() is not None:
            end()
        window = run("xdotool", "search", "--onlyvisible", "--name", "^" + MARK).split("\n")[0]
        if window:
            break
        time.sleep(0.1)
    # The page's own focus goes to its field once the window has the focus.
    run("xdotool", "windowactivate", "--sync", window)
    time.sleep(1)
    if args.page == "address_bar":
        run("xdotool", "key", "ctrl+l", "BackSpace")
        time.sleep(0.5)
    report("ready")
    shown = None
    while browser.poll() is None:
        title = run("xdotool", "getwindowname", window)
        if title.startswith(MARK):
            text = title[len(MARK):].rsplit(" - ", 1)[0]
            if text != shown and (shown is not None or text):
                report("text: " + text)
            shown = text
        time.sleep(0.05)
    end()


if __name__ == "__main__":
    main()
