#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A GTK 4 window that copies, as a Wayland program copies: the text offered
as text/plain;charset=utf-8 and, with --secret, beside it the hint
x-kde-passwordManagerHint "secret" that password managers add.

Usage: gtk_copy.py [--secret] TEXT READY_FILE
Opens a window, copies once it is shown (a compositor takes the clipboard
only from the focused program), writes READY_FILE, and runs until killed or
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

    def copy(window):
        window.get_clipboard().set_content(
            Gdk.ContentProvider.new_union(offers))
        with open(ready, "w") as f:
            f.write("copied\n")
        return GLib.SOURCE_REMOVE

    def activate(app):
        window = Gtk.ApplicationWindow(application=app, title="gtk_copy")
        window.set_default_size(200, 100)
        window.present()
        # Copied once the window has had time to be mapped and focused.
        GLib.timeout_add(500, copy, window)

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
