# SPDX-License-Identifier: MIT
"""Python binding of the clipstore clipboard-history library (ctypes only).

    from clipstore import Store, ClipstoreError

    store = Store("/home/me/.local/share/clipstore")
    store.push_text("hello")            # {'id': 1, 'dedup': False}
    store.push_image(png_bytes, "logo")  # {'id': 2, 'dedup': False}
    for clip in store.list(limit=20):   # newest first
        print(clip["id"], clip["preview"], clip["pinned"])
    store.get(1)                         # 'hello'
    store.get(2)                         # the PNG file's bytes
    store.search("hel")                  # [{'id': 1, ..., 'score': 1500}]
    store.pin(1); store.unpin(1); store.delete(2); store.wipe()

Every failure of the library raises ClipstoreError with the library's
message. Every string the library returns is released at once. A store
directory owned by another user, or writable by its group or others, is
refused with a ClipstoreError saying so, before the library reads it.

The library keeps one store per process and takes no locks, so this module
serialises its calls with a process-wide lock, and each call holds an
exclusive flock on the store directory, the lock the clipstore command
takes, from before the call until it returns. The library itself loads the
index again whenever another process has saved it since, so the store is
initialised only when a call goes to another directory than the last one. Several Store objects (on the same or
other directories), threads, and other processes running the command can
therefore use a store at the same time without losing a clip.

The shared library is the file named by the CLIPSTORE_LIBRARY environment
variable, else the one ctypes.util.find_library("clipstore") finds, else
"libclipstore.so.1" from the loader's search path; load_library(path) names
it explicitly before the first Store is opened. When none of these loads,
opening a Store raises ImportError saying what was tried.
"""

import ctypes
import ctypes.util
import fcntl
import json
import os
import stat
import threading

__all__ = ["Store", "ClipstoreError", "load_library"]

KIND_TEXT = 0
KIND_IMAGE = 1
_INT32_MAX = 2**31 - 1


class ClipstoreError(Exception):
    """A library call failed; message holds the library's text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


# (name, argument types, result type); c_void_p results are library strings.
_PROTOTYPES = [
    ("clip_init", [ctypes.c_char_p], ctypes.c_int),
    ("clip_last_error", [], ctypes.c_char_p),
    ("clip_free_string", [ctypes.c_void_p], None),
    ("clip_push_text", [ctypes.c_char_p], ctypes.c_void_p),
    ("clip_push_text_top", [ctypes.c_char_p], ctypes.c_void_p),
    (
        "clip_push_image",
        [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p],
        ctypes.c_void_p,
    ),
    (
        "clip_push_image_top",
        [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p],
        ctypes.c_void_p,
    ),
    ("clip_list", [ctypes.c_int32, ctypes.c_int32], ctypes.c_void_p),
    ("clip_get", [ctypes.c_int32], ctypes.c_void_p),
    ("clip_search", [ctypes.c_char_p, ctypes.c_int32], ctypes.c_void_p),
    ("clip_pin", [ctypes.c_int32, ctypes.c_int32], ctypes.c_int),
    ("clip_delete", [ctypes.c_int32], ctypes.c_int),
    ("clip_wipe", [], ctypes.c_int),
    ("clip_loaded_dir", [], ctypes.c_char_p),
    ("clip_get_kind", [ctypes.c_int32], ctypes.c_int32),
    (
        "clip_get_image",
        [
            ctypes.c_int32,
            ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_size_t),
        ],
        ctypes.c_int,
    ),
]

_lib = None
# The library's single store and per-thread error text: one call at a time.
_call_lock = threading.RLock()


def _open_library(path):
    """The loaded library, or ImportError saying where it was looked for."""
    name = (
        path
        or os.environ.get("CLIPSTORE_LIBRARY")
        or ctypes.util.find_library("clipstore")
        or "libclipstore.so.1"
    )
    try:
        return ctypes.CDLL(name)
    except OSError as exc:
        raise ImportError(
            "cannot load the clipstore library (%s): set CLIPSTORE_LIBRARY "
            "to the path of libclipstore.so.1, or install the library where "
            'ctypes.util.find_library("clipstore") finds it (Debian: the '
            "libclipstore1 package)" % exc,
            name="clipstore",
            path=name,
        ) from exc


def load_library(path=None):
    """Loads the shared library (once); returns the ctypes handle."""
    global _lib
    with _call_lock:
        if _lib is not None:
            return _lib
        lib = _open_library(path)
        for func, argtypes, restype in _PROTOTYPES:
            f = getattr(lib, func)
            f.argtypes = argtypes
            f.restype = restype
        _lib = lib
        return lib


def _error():
    return ClipstoreError(_lib.clip_last_error().decode("utf-8", "replace"))


def _check(ok):
    if not ok:
        raise _error()


def _take(pointer):
    """The bytes of a library string, which is released; raises on NULL."""
    if not pointer:
        raise _error()
    try:
        return ctypes.string_at(pointer)
    finally:
        _lib.clip_free_string(pointer)


def _take_json(pointer):
    return json.loads(_take(pointer).decode("utf-8"))


_BYTES_LIKE = (bytes, bytearray, memoryview)


def _bytes_like(data, what):
    """bytes of a bytes-like object; anything else (an int would make that
    many zero bytes) is a TypeError."""
    if not isinstance(data, _BYTES_LIKE):
        raise TypeError(
            f"{what} must be bytes-like, not {type(data).__name__}"
        )
    return bytes(data)


def _text_bytes(text, what):
    """The UTF-8 bytes of a str, or the bytes of a bytes-like object."""
    if isinstance(text, str):
        data = text.encode("utf-8")
    elif isinstance(text, _BYTES_LIKE):
        data = bytes(text)
    else:
        raise TypeError(
            f"{what} must be str or bytes, not {type(text).__name__}"
        )
    if b"\0" in data:
        raise ValueError(f"{what} holds a NUL byte")
    return data


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


def _clip_id(clip_id):
    _int(clip_id, "clip id")
    if not 0 <= clip_id <= _INT32_MAX:
        raise ValueError(f"clip id out of range: {clip_id}")
    return clip_id


def _limit(limit):
    """None asks for every clip; otherwise a count of at least 1."""
    if limit is None:
        return _INT32_MAX
    if not 1 <= _int(limit, "limit") <= _INT32_MAX:
        raise ValueError(f"limit must be at least 1, not {limit}")
    return limit


def _capture_result(result):
    return {"id": result["id"], "dedup": bool(result.get("dedup", 0))}


class Store:
    """A clipboard-history store in one directory."""

    def __init__(self, directory):
        load_library()
        self.directory = os.fsdecode(directory)
        self._dir_bytes = os.fsencode(directory)
        if not self._dir_bytes:
            raise ClipstoreError("store_dir is empty")
        try:
            os.mkdir(self._dir_bytes, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise ClipstoreError(
                f"mkdir failed: {self.directory} ({e.strerror})"
            ) from None
        self._locked(lambda: None)

    def __repr__(self):
        return f"Store({self.directory!r})"

    def _locked(self, operation):
        """Runs operation on this store under the locks."""
        with _call_lock:
            try:
                fd = os.open(self._dir_bytes, os.O_RDONLY | os.O_CLOEXEC)
            except OSError as e:
                raise ClipstoreError(
                    f"cannot open store directory {self.directory}: "
                    f"{e.strerror}"
                ) from None
            try:
                _check_directory(fd, self.directory)
                fcntl.flock(fd, fcntl.LOCK_EX)
                _check_same_directory(fd, self._dir_bytes, self.directory)
                if _lib.clip_loaded_dir() != self._dir_bytes:
                    _check(_lib.clip_init(self._dir_bytes))
                return operation()
            finally:
                os.close(fd)

    # ---- Capturing ----

    def push_text(self, text):
        """Captures a text (str, or UTF-8 bytes without NUL).

        Returns {"id": N, "dedup": bool}; dedup is True when the text repeats
        the newest clip, whose id is then returned."""
        return self._push_text(_lib.clip_push_text, text)

    def push_text_top(self, text):
        """Captures a text as `clipstore store` does: a text equal to any
        older text clip moves that clip to the top (same id, pin and
        preview) instead of adding a new one, and dedup is then True."""
        return self._push_text(_lib.clip_push_text_top, text)

    def push_image(self, png, label=None):
        """Captures image bytes (at most 10 MiB) with an optional label.

        Returns {"id": N, "dedup": bool}."""
        return self._push_image(_lib.clip_push_image, png, label)

    def push_image_top(self, png, label=None):
        """Captures an image as `clipstore store` does: an older image clip
        holding exactly these bytes moves to the top, keeping its label."""
        return self._push_image(_lib.clip_push_image_top, png, label)

    def _push_text(self, push, text):
        data = _text_bytes(text, "text")
        return self._locked(lambda: _capture_result(_take_json(push(data))))

    def _push_image(self, push, png, label):
        data = _bytes_like(png, "png")
        if len(data) > _INT32_MAX:
            raise ValueError("image too large")
        label_bytes = None if label is None else _text_bytes(label, "label")
        return self._locked(
            lambda: _capture_result(
                _take_json(push(data, len(data), label_bytes))
            )
        )

    # ---- Listing, fetching, searching ----

    def list(self, skip=0, limit=None):
        """Clips newest first as dicts with id, ts, kind ("text" or "image"),
        preview and pinned; skip passes over the newest ones, limit None
        lists every clip."""
        if not 0 <= _int(skip, "skip") <= _INT32_MAX:
            raise ValueError(f"skip must not be negative, not {skip}")
        count = _limit(limit)
        return self._locked(lambda: _take_json(_lib.clip_list(skip, count)))

    def get(self, clip_id):
        """A text clip's text (str), or an image clip's file bytes."""
        cid = _clip_id(clip_id)
        return self._locked(lambda: self._get_locked(cid))

    def get_image_info(self, clip_id):
        """An image clip's {"image_path": ..., "label": ...} (the label only
        when the clip has one)."""
        cid = _clip_id(clip_id)

        def info():
            if _kind(cid) != KIND_IMAGE:
                raise ClipstoreError(f"clip id {cid} is not an image")
            return _image_object(_take(_lib.clip_get(cid)))

        return self._locked(info)

    def search(self, query, limit=None):
        """Text clips containing query (ASCII case ignored), best first, as
        dicts like list() gives plus a score; limit None gives every match."""
        data = _text_bytes(query, "query")
        count = _limit(limit)
        return self._locked(lambda: _take_json(_lib.clip_search(data, count)))

    # ---- Pinning, deleting, wiping ----

    def pin(self, clip_id, pinned=True):
        """Protects a clip from eviction (or releases it with pinned=False)."""
        cid = _clip_id(clip_id)
        flag = 1 if pinned else 0
        self._locked(lambda: _check(_lib.clip_pin(cid, flag)))

    def unpin(self, clip_id):
        self.pin(clip_id, False)

    def delete(self, clip_id):
        """Removes a clip and its image file."""
        cid = _clip_id(clip_id)
        self._locked(lambda: _check(_lib.clip_delete(cid)))

    def wipe(self):
        """Removes every clip; the next one gets id 1."""
        self._locked(lambda: _check(_lib.clip_wipe()))

    def _get_locked(self, cid):
        if _kind(cid) != KIND_IMAGE:
            return _take(_lib.clip_get(cid)).decode("utf-8")
        return _image_bytes(cid)


def _check_directory(fd, name):
    """Refuses a store directory that someone else could fill, as ssh
    refuses such files: another user who owns it, or anyone who may write
    it, can plant an index the history would show, swap image files, and
    hold its lock for as long as they like. The opened directory is
    checked, not its name, and before its lock is waited for, so that the
    owner of a foreign directory cannot decide how long that takes."""
    st = os.fstat(fd)
    if st.st_uid != os.geteuid():
        raise ClipstoreError(
            f"store directory {name} is owned by another user "
            f"(uid {st.st_uid})"
        )
    for bit, who in ((stat.S_IWOTH, "others"), (stat.S_IWGRP, "its group")):
        if st.st_mode & bit:
            raise ClipstoreError(
                f"store directory {name} is writable by {who} "
                "(chmod go-w fixes that)"
            )


def _check_same_directory(fd, path, name):
    """The library works on the directory by its name: once the lock is
    held, the name must still lead to the directory checked and locked."""
    opened = os.fstat(fd)
    try:
        named = os.stat(path)
    except OSError:
        named = None
    if named is None or (named.st_dev, named.st_ino) != (
        opened.st_dev,
        opened.st_ino,
    ):
        raise ClipstoreError(
            f"store directory {name} was replaced while it was opened"
        )


def _kind(cid):
    """The kind of the clip with this id; raises when there is none."""
    kind = _lib.clip_get_kind(cid)
    if kind < 0:
        raise _error()
    return kind


def _image_object(result):
    """clip_get's object for an image. The path holds the store directory's
    bytes as they are, UTF-8 or not; they come back in os.fsdecode form,
    like Store.directory."""
    return json.loads(result.decode("utf-8", "surrogateescape"))


def _image_bytes(cid):
    """An image clip's file bytes. The library reads only a regular file
    that is not a symbolic link (a link would hand out a file outside the
    store, a FIFO would block while the store is locked, a device would give
    endless or no bytes)."""
    block = ctypes.c_void_p()
    size = ctypes.c_size_t()
    _check(_lib.clip_get_image(cid, ctypes.byref(block), ctypes.byref(size)))
    try:
        return ctypes.string_at(block, size.value)
    finally:
        _lib.clip_free_string(block.value)
