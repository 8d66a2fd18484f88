#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Prints "ready", then one line for each save of the store's index
# (clips.json renamed into place in the directory), until it is ended.
# inotify sees every rename, however close together, where a look at the
# file's inode now and then would miss one of two saves in a row.
# Usage: index_saves.py STORE_DIR
import ctypes
import os
import struct
import sys

IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08

libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(
        fd, os.fsencode(sys.argv[1]), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
    sys.exit("cannot watch %s: %s" % (sys.argv[1],
                                      os.strerror(ctypes.get_errno())))
print("ready", flush=True)
while True:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        _, mask, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0")
        at += 16 + length
        if name == b"clips.json":
            print("saved", flush=True)
