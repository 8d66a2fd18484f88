#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A GTK 4 window that copies, as a Wayland program copies: the text offered
as text/plain;charset=utf-8 and, with --secret, beside it the hint
x-kde-passwordManagerHint "secret" that password managers add.

Usage: gtk_copy.py [--secret] TEXT READY_FILE
Opens a window, copies once it has the focus (a compositor takes the
clipboard only from the focused program), writes READY_FILE, and runs until killed or
until its window is closed.
"""
import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def provider(mime, data):
    return Gdk.ContentProvider.new_for_bytes(mime, GLib.Bytes.new(data))


def main():
    args = sys.argv[1:]
    secret = args[0] == "--secret"
    text, ready = args[secret:]
    offers = [provider("text/plain;charset=utf-8", text.encode())]
    if secret:
        offers.append(provider("x-kde-passwordManagerHint", b"secret"))
    app = Gtk.Application(application_id="org.clipstore.TestCopy")

    copied = []

    # Copied once the window has the focus, the first time it has it: the
    # compositor takes the clipboard from the focused program only.
    def copy(window, _param):
        if copied or not window.is_active():
            return
        window.get_clipboard().set_content(
            Gdk.ContentProvider.new_union(offers))
        copied.append(True)
        with open(ready, "w") as f:
            f.write("copied\n")

    def activate(app):
        window = Gtk.ApplicationWindow(application=app, title="gtk_copy")
        window.set_default_size(200, 100)
        window.connect("notify::is-active", copy)
        window.present()

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
