#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A keyboard for a headless GNOME Shell's seat, through Mutter's
RemoteDesktop D-Bus interface: without one the seat has no keyboard, and
wl-copy, like any program that must be focused to copy, refuses to run.

Usage: gnome_keyboard.py READY_FILE
Starts a remote desktop session (the seat gains a keyboard while it lasts),
writes READY_FILE, then reads one command a line from standard input until
its end, when the session closes:
  key NAME     presses and releases a key (Escape, Return, Down, Tab)
  type TEXT    types the text, character by character (ASCII)
"""
import sys
import time

from gi.repository import Gio, GLib

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
KEYSYMS = {"Escape": 0xFF1B, "Return": 0xFF0D, "Down": 0xFF54, "Tab": 0xFF09}


def call(bus, path, interface, method, args=None):
    return bus.call_sync(BUS_NAME, path, interface, method, args, None,
                         Gio.DBusCallFlags.NONE, 10000, None)


def press(bus, session, keysym):
    for state in (True, False):
        call(bus, session, BUS_NAME + ".Session", "NotifyKeyboardKeysym",
             GLib.Variant("(ub)", (keysym, state)))
        time.sleep(0.02)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # Mutter may still be registering its interfaces just after it started.
    for attempt in range(100):
        try:
            session = call(bus, "/org/gnome/Mutter/RemoteDesktop", BUS_NAME,
                           "CreateSession").unpack()[0]
            break
        except GLib.Error:
            if attempt == 99:
                raise
            time.sleep(0.1)
    call(bus, session, BUS_NAME + ".Session", "Start")
    with open(sys.argv[1], "w") as ready:
        ready.write(session + "\n")
    for line in sys.stdin:
        verb, _, what = line.rstrip("\n").partition(" ")
        if verb == "key":
            press(bus, session, KEYSYMS[what])
        elif verb == "type":
            for ch in what:
                press(bus, session, ord(ch))
        else:
            sys.exit("gnome_keyboard: unknown command: " + line.strip())
    call(bus, session, BUS_NAME + ".Session", "Stop")


if __name__ == "__main__":
    main()
