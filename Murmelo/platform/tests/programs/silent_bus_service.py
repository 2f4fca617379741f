#!/usr/bin/python3
"""A service on the session bus that is alive but never answers.

  silent_bus_service.py [--report FILE] [--garbage] NAME...

Owns each NAME on the session bus (a tray watcher, media players, ...) and
drops every method call it receives, Introspect and Ping included, without
a reply, as a hung peer does: its callers wait for their own time-outs.
With --garbage it answers every call at once, with a body no interface
expects (a lone integer). Appends "ready" to FILE (or prints it) once every
name is owned, then, without --garbage, "call: INTERFACE.MEMBER" for each
call that reaches it.
"""
import argparse
import sys
import threading

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

DO_NOT_QUEUE = 4
PRIMARY_OWNER = 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report")
    parser.add_argument("--garbage", action="store_true")
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    lock = threading.Lock()

    def report(line):
        with lock:
            if args.report:
                with open(args.report, "a", encoding="utf-8") as out:
                    out.write(line + "\n")
            else:
                print(line, flush=True)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def incoming(connection, message, is_incoming):
        if not is_incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        if args.garbage:
            reply = message.new_method_reply()
            reply.set_body(GLib.Variant("(i)", (42,)))
            connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        else:
            report("call: %s.%s" % (message.get_interface() or "", message.get_member() or ""))
        return None

    bus.add_filter(incoming)
    for name in args.names:
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (name, DO_NOT_QUEUE)),
                              GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        if owned != PRIMARY_OWNER:
            sys.stderr.write("silent_bus_service.py: %s is owned by another\n" % name)
            return 1
    report("ready")
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
