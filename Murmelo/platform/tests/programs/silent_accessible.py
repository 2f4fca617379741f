#!/usr/bin/python3
"""An application on the accessibility bus that never answers.

  silent_accessible.py --report FILE

A Tk window with a text field (Tk itself is not on the bus) whose process
joins the accessibility bus as an application and then drops every call it
receives, without a reply, as a hung application does. Reports "embedded"
once the bus lists it, "ready" once its window has the focus (and names
the process, with xprop and xdotool), and each
change of the field as "text: <field>", appended to FILE.
"""
import argparse
import os
import subprocess
import threading

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib


def join_bus(report):
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def swallow(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            return None
        return message
    root = "/org/a11y/atspi/accessible/root"
    bus.call_sync("org.a11y.atspi.Registry", root, "org.a11y.atspi.Socket", "Embed",
                  GLib.Variant("((so))", ((bus.get_unique_name(), root),)), None, Gio.DBusCallFlags.NONE, 5000,
                  None)
    bus.add_filter(swallow)
    report("embedded")
    return bus


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    args = parser.parse_args()
    lock = threading.Lock()

    def report(line):
        with lock, open(args.report, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    bus = join_bus(report)
    import tkinter
    root = tkinter.Tk()
    root.title("Murmelo silent target")
    root.geometry("480x120")
    value = tkinter.StringVar()
    value.trace_add("write", lambda *_: report("text: " + value.get()))
    field = tkinter.Entry(root, textvariable=value)
    field.pack(fill="both", expand=True)
    announced = []

    def focused(_):
        if announced:
            return
        announced.append(True)
        # Tk names no process on its window; a hung application that does is
        # the one that can be found on the bus.
        subprocess.run(["sh", "-c", "xprop -id $(xdotool getactivewindow) -f _NET_WM_PID 32c -set _NET_WM_PID %d"
                        % os.getpid()], check=False)
        report("ready")
    field.bind("<FocusIn>", focused)
    root.after(50, field.focus_force)
    root.mainloop()
    bus.close_sync(None)


if __name__ == "__main__":
    main()
