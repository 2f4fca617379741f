#!/usr/bin/python3
"""An application on a bus of its own, in place of the accessibility bus.

  accessible_standin.py SOCKET --report FILE [--silent] [--menu-items N]

Starts a bus daemon listening at SOCKET, joins it, takes the registry's
name and lists itself as the one application there: an active frame holding a focused, editable entry at
(10, 20), 300 x 24, and a menu bar with Edit > Paste bound to <Control>v,
enabled. Appends "ready" to FILE once it serves. With --silent the
application drops every call made to it, as a hung one does; the registry
still lists it. With --menu-items N the menu bar holds N more items before
Edit, none with a key binding or children. When the program that started it ends, so do it and its
daemon (also when that program was killed).
"""
import argparse
import os
import signal
import subprocess
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

# The protocol's numbers (atspi-constants.h).
ACTIVE, EDITABLE, ENABLED, FOCUSED, SENSITIVE, SHOWING = 1, 7, 8, 12, 24, 25
ROLE_ENTRY = 79

ROOT = "/org/a11y/atspi/accessible/root"
APP = "/standin"
WINDOW = APP + "/window"
FIELD = APP + "/field"
MENU_BAR = APP + "/menubar"
EDIT = APP + "/edit"
PASTE = APP + "/paste"


def states(*bits):
    words = [0, 0]
    for bit in bits:
        words[bit // 32] |= 1 << (bit % 32)
    return ("(au)", (words,))


ITEM = APP + "/item/"


def answers(name, menu_items):
    def refs(*paths):
        return ("(a(so))", ([(name, path) for path in paths],))
    items = [ITEM + str(i) for i in range(menu_items)]
    return {
        (ROOT, "GetChildren"): refs(APP),
        ("/org/a11y/atspi/registry", "RegisterEvent"): ("()", ()),
        (APP, "GetChildren"): refs(WINDOW),
        (WINDOW, "GetState"): states(ACTIVE, SHOWING),
        (FIELD, "GetRole"): ("(u)", (ROLE_ENTRY,)),
        (FIELD, "GetRoleName"): ("(s)", ("entry",)),
        (FIELD, "GetLocalizedRoleName"): ("(s)", ("entry",)),
        (FIELD, "GetState"): states(FOCUSED, EDITABLE, SHOWING, ENABLED, SENSITIVE),
        (FIELD, "GetInterfaces"): ("(as)", (["org.a11y.atspi.Accessible", "org.a11y.atspi.EditableText"],)),
        (FIELD, "GetExtents"): ("((iiii))", ((10, 20, 300, 24),)),
        (MENU_BAR, "GetChildren"): refs(*items, EDIT),
        (ITEM, "GetActions"): ("(a(sss))", ([],)),
        (ITEM, "GetChildren"): refs(),
        (EDIT, "GetActions"): ("(a(sss))", ([],)),
        (EDIT, "GetChildren"): refs(PASTE),
        (PASTE, "GetActions"): ("(a(sss))", ([("click", "", "<Control>v")],)),
        (PASTE, "GetChildren"): refs(),
        (PASTE, "GetState"): states(ENABLED, SENSITIVE, SHOWING),
    }


def start_daemon(socket):
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + socket], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not os.path.exists(socket):
        if daemon.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the bus daemon did not start")
        time.sleep(0.02)
    return daemon


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("--report", required=True)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--menu-items", type=int, default=0)
    args = parser.parse_args()
    parent = os.getppid()
    daemon = start_daemon(args.socket)
    loop = GLib.MainLoop()

    def orphaned():
        if os.getppid() != parent:
            loop.quit()
        return True
    GLib.timeout_add(200, orphaned)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)

    bus = Gio.DBusConnection.new_for_address_sync(
        "unix:path=" + args.socket,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    table = answers(bus.get_unique_name(), args.menu_items)

    def serve(connection, message, incoming):
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        path, member = message.get_path(), message.get_member()
        if args.silent and path.startswith(APP):
            return None
        if (path, member) == (WINDOW, "GetMatches"):
            # The rule's roles tell the menu bar's question from the focus's.
            rule = message.get_body().unpack()[0]
            found = MENU_BAR if any(rule[4]) else FIELD
            answer = ("(a(so))", ([(connection.get_unique_name(), found)],))
        elif path.startswith(ITEM):
            answer = table.get((ITEM, member))
        else:
            answer = table.get((path, member))
        if answer is None:
            reply = message.new_method_error_literal("org.freedesktop.DBus.Error.UnknownMethod", member)
        else:
            reply = message.new_method_reply()
            reply.set_body(GLib.Variant(*answer))
        connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        return None
    bus.add_filter(serve)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.a11y.atspi.Registry", 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    with open(args.report, "a", encoding="utf-8") as out:
        out.write("ready\n")
    try:
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
