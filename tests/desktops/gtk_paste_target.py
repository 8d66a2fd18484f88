#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A GTK 3 window with a text field, the window `pick --paste` types into:
it writes the field's text to TEXT_FILE at every change, and READY_FILE once
it has the keyboard focus.

Usage: gtk_paste_target.py TEXT_FILE READY_FILE
Runs until killed, or for a minute.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    typed, ready = sys.argv[1:]
    window = Gtk.Window(title="pastetarget")
    view = Gtk.TextView()
    window.add(view)

    def changed(buffer):
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        with open(typed + ".new", "w") as f:
            f.write(text)
        os.rename(typed + ".new", typed)

    def focused(_window, _event):
        with open(ready, "w") as f:
            f.write("ready\n")
        return False

    view.get_buffer().connect("changed", changed)
    window.connect("focus-in-event", focused)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
