#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An X server that accepts one client, answers its handshake with a
minimal valid setup (one screen, one depth, one visual) and then reads no
more: it shuts its side down for reading, so the client's next request
fails as a write to a server that has gone (EPIPE, and SIGPIPE unless the
client ignores it) before any read could tell the client so. That is
where a client stands when the X server dies between its last read and
its next write.

It takes a free display number the way X servers do (a lock file
/tmp/.X<n>-lock made exclusively, then the display's abstract socket),
prints the number once it listens, and exits 30 seconds after the
handshake or when killed.

Usage: x_server_that_hangs_up.py
"""
import os
import signal
import socket
import struct
import sys
import time


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("the client hung up during the handshake")
        data += chunk
    return data


def padded(n):
    return (n + 3) & ~3


def setup_reply(order):
    vendor = b"hangs up"
    visual = struct.pack(order + "IBBHIII4x", 0x21, 4, 8, 256, 0xFF0000,
                         0x00FF00, 0x0000FF)
    depth = struct.pack(order + "BxH4x", 24, 1) + visual
    screen = struct.pack(order + "IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xFFFFFF,
                         0, 0, 320, 240, 85, 64, 1, 1, 0x21, 0, 0, 24,
                         1) + depth
    pixmap_format = struct.pack(order + "BBB5x", 24, 32, 32)
    body = struct.pack(order + "IIIIHHBBBBBBBB4x", 1, 0x200000, 0x1FFFFF, 0,
                       len(vendor), 65535, 1, 1, 0, 0, 32, 32, 8, 255)
    body += vendor.ljust(padded(len(vendor)), b"\0")
    body += pixmap_format + screen
    return struct.pack(order + "BxHHH", 1, 11, 0, len(body) // 4) + body


def listen_on_a_free_display():
    for display in range(64, 1000):
        lock = f"/tmp/.X{display}-lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(f"\0/tmp/.X11-unix/X{display}")
        except OSError:
            listener.close()
            os.unlink(lock)
            continue
        listener.listen(1)
        return display, lock, listener
    raise SystemExit("no free display")


def main():
    # Killed, it still removes its lock file (the finally below), as an X
    # server does: a lock left behind would hold the display number taken.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    display, lock, listener = listen_on_a_free_display()
    try:
        print(display, flush=True)
        conn, _ = listener.accept()
        answer_and_hang_up(conn)
    finally:
        listener.close()
        os.unlink(lock)


def answer_and_hang_up(conn):
    head = read_exactly(conn, 12)
    order = "<" if head[0:1] == b"l" else ">"
    name_len, data_len = struct.unpack(order + "HH", head[6:10])
    read_exactly(conn, padded(name_len) + padded(data_len))
    conn.sendall(setup_reply(order))
    conn.shutdown(socket.SHUT_RD)
    time.sleep(30)
    conn.close()


if __name__ == "__main__":
    main()
