#!/usr/bin/python3
"""A window with one text field in another toolkit, for the paste tests.

  text_target.py gtk3|gtk4|tk --report FILE [--menu] [--textview] [--widgets N]
  text_target.py gtk3 --report FILE --browser
  text_target.py gtk3 --report FILE [--textview] --busy-after-paste MS
  text_target.py terminal --report FILE

The window's field reports each change as one line "text: <field>" appended
to FILE, and "ready" once the window is active. --menu gives the GTK 3
window a menu bar with Edit > Paste (Ctrl+V); --textview uses a multi-line
view instead of an entry; --widgets N adds N labels beside the field, for
a large accessibility tree (GTK only). --browser makes the GTK 3 window
behave as a browser's page does when its window loses the focus: a text
view inside a page ("panel") that takes the focus on the blur, and gives
it back to the view 50 ms after the window has the focus again.
--busy-after-paste MS keeps the GTK 3 window's main loop busy MS ms in the
turn after its paste key, as a busy application is: the field asks for
its own format first, and for the text once the loop turns again.
"terminal" runs inside a terminal emulator: it
reads the terminal's input without echo, byte by byte, and reports what
arrived so far.
"""
import argparse
import os
import sys
import time


def reporter(path):
    def report(line):
        with open(path, "a", encoding="utf-8") as out:
            out.write(line + "\n")
    return report


def run_gtk3(args, report):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Atk", "1.0")
    from gi.repository import Atk, GLib, Gtk

    window = Gtk.Window(title="Murmelo text target")
    window.set_default_size(480, 200)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    window.add(box)
    if args.textview or args.browser:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect("changed", lambda b: report(
            "text: " + b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    else:
        field = Gtk.Entry()
        field.connect("changed", lambda e: report("text: " + e.get_text()))
    if args.browser:
        page = Gtk.EventBox()
        page.set_can_focus(True)
        page.get_accessible().set_role(Atk.Role.PANEL)
        page.add(field)

        def blurred(*_):
            page.grab_focus()
            return False

        def give_back():
            field.grab_focus()
            return False

        def refocused(*_):
            GLib.timeout_add(50, give_back)
            return False
        window.connect("focus-out-event", blurred)
        window.connect("focus-in-event", refocused)
    if args.busy_after_paste:
        def busy():
            time.sleep(args.busy_after_paste / 1000)
            return False
        field.connect_after("paste-clipboard", lambda *_: GLib.idle_add(busy))
    if args.menu:
        accel = Gtk.AccelGroup()
        window.add_accel_group(accel)
        bar = Gtk.MenuBar()
        edit = Gtk.MenuItem.new_with_mnemonic("_Edit")
        menu = Gtk.Menu()
        paste = Gtk.MenuItem.new_with_mnemonic("_Paste")
        key, mods = Gtk.accelerator_parse("<Control>v")
        paste.add_accelerator("activate", accel, key, mods, Gtk.AccelFlags.VISIBLE)
        paste.connect("activate", lambda _: field.emit("paste-clipboard"))
        menu.append(paste)
        edit.set_submenu(menu)
        bar.append(edit)
        box.pack_start(bar, False, False, 0)
    box.pack_start(page if args.browser else field, True, True, 0)
    if args.widgets:
        grid = Gtk.Grid()
        for i in range(args.widgets):
            grid.attach(Gtk.Label(label=str(i)), i % 60, i // 60, 1, 1)
        scrolled = Gtk.ScrolledWindow()
        scrolled.add(grid)
        box.pack_start(scrolled, True, True, 0)
    window.connect("destroy", Gtk.main_quit)
    announced = []

    def active(*_):
        if window.is_active() and not announced:
            announced.append(True)
            report("ready")
    window.connect("notify::is-active", active)
    window.show_all()
    field.grab_focus()
    window.present()
    Gtk.main()


def run_gtk4(args, report):
    import gi
    gi.require_version("Gtk", "4.0")
    from gi.repository import GLib, Gtk

    loop = GLib.MainLoop()
    window = Gtk.Window(title="Murmelo text target")
    window.set_default_size(480, 200)
    if args.textview:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect("changed", lambda b: report(
            "text: " + b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    else:
        field = Gtk.Entry()
        field.connect("changed", lambda e: report("text: " + e.get_text()))
    if args.widgets:
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.append(field)
        grid = Gtk.Grid()
        for i in range(args.widgets):
            grid.attach(Gtk.Label(label=str(i)), i % 60, i // 60, 1, 1)
        scrolled = Gtk.ScrolledWindow()
        scrolled.set_child(grid)
        scrolled.set_vexpand(True)
        box.append(scrolled)
        window.set_child(box)
    else:
        window.set_child(field)
    window.connect("close-request", lambda *_: loop.quit())
    announced = []

    def active(*_):
        if window.is_active() and not announced:
            announced.append(True)
            report("ready")
    window.connect("notify::is-active", active)
    window.present()
    field.grab_focus()
    loop.run()


def run_tk(args, report):
    import tkinter

    root = tkinter.Tk()
    root.title("Murmelo text target")
    root.geometry("480x200")
    if args.textview:
        field = tkinter.Text(root)

        def changed(_):
            if field.edit_modified():
                report("text: " + field.get("1.0", "end-1c"))
                field.edit_modified(False)
        field.bind("<<Modified>>", changed)
    else:
        value = tkinter.StringVar()
        value.trace_add("write", lambda *_: report("text: " + value.get()))
        field = tkinter.Entry(root, textvariable=value)
    field.pack(fill="both", expand=True)
    announced = []

    def focused(_):
        if not announced:
            announced.append(True)
            report("ready")
    field.bind("<FocusIn>", focused)
    root.after(50, field.focus_force)
    root.mainloop()


def run_terminal(report):
    import termios
    import tty
    fd = sys.stdin.fileno()
    tty.setcbreak(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    report("ready")
    received = b""
    while True:
        chunk = os.read(fd, 4096)
        if not chunk:
            return
        received += chunk
        report("text: " + received.decode("utf-8", "replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("toolkit", choices=["gtk3", "gtk4", "tk", "terminal"])
    parser.add_argument("--report", required=True)
    parser.add_argument("--menu", action="store_true")
    parser.add_argument("--textview", action="store_true")
    parser.add_argument("--widgets", type=int, default=0)
    parser.add_argument("--browser", action="store_true")
    parser.add_argument("--busy-after-paste", type=int, default=0)
    args = parser.parse_args()
    report = reporter(args.report)
    if args.toolkit == "gtk3":
        run_gtk3(args, report)
    elif args.toolkit == "gtk4":
        run_gtk4(args, report)
    elif args.toolkit == "tk":
        run_tk(args, report)
    else:
        run_terminal(report)


if __name__ == "__main__":
    main()
