# SPDX-License-Identifier: MIT
"""Sort a file of fixed-length binary records, as the program tolbrike
sorts it, through its library, libtolbrike.so.1.

    import tolbrike
    account = tolbrike.sort("data.bin", 100, keys=[(0, 10), (10, 4, "desc")])
    print(account["records"], "records sorted")

sort() returns the run account as a dict (status, records, passes,
seconds...: the fields of TOLBRIKE_REPORT) and raises SortError, with the
exit status the program would give and its messages, for any other end.
Ctrl-C during a sort stops it as a SIGINT stops the program (its temporary
files removed, the target as it was) and raises KeyboardInterrupt.
"""
import ctypes
import json
import os
import signal
import threading

__all__ = ["sort", "SortError", "version"]


class SortError(Exception):
    """A sort that ended with a status other than 0: `status` is the
    program's exit status, `message` its messages, one a line."""

    def __init__(self, status, message):
        super().__init__(message.strip() or "tolbrike ended with status %d" % status)
        self.status = status
        self.message = message


class _Key(ctypes.Structure):
    _fields_ = [("position", ctypes.c_int64), ("length", ctypes.c_int64), ("descending", ctypes.c_int32)]


class _Job(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("input", ctypes.c_char_p),
        ("record_length", ctypes.c_int64),
        ("target", ctypes.c_char_p),
        ("merge_dir", ctypes.c_char_p),
        ("keys", ctypes.POINTER(_Key)),
        ("key_count", ctypes.c_int32),
        ("threads", ctypes.c_int32),
        ("account", ctypes.c_void_p),
        ("account_size", ctypes.c_size_t),
    ]


def _load():
    # The library of the same prefix as this module, where it lies beside
    # it (a scratch prefix, /usr); else the one the loader finds.
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, "@TOLBRIKE_PY_TO_LIBDIR@", "libtolbrike.so.1")
    library = ctypes.CDLL(beside if os.path.exists(beside) else "libtolbrike.so.1")
    library.tolbrike_sort.argtypes = [ctypes.POINTER(_Job), ctypes.c_char_p, ctypes.c_size_t]
    library.tolbrike_sort.restype = ctypes.c_int
    library.tolbrike_cancel.argtypes = []
    library.tolbrike_cancel.restype = None
    library.tolbrike_version.argtypes = []
    library.tolbrike_version.restype = ctypes.c_char_p
    return library


_library = _load()

# Room for the messages and for the run account.
_MESSAGE_ROOM = 65536
_ACCOUNT_ROOM = 65536


def version():
    """The library's version, as "1.1.0"."""
    return _library.tolbrike_version().decode()


__version__ = version()


def _path(value):
    return None if value is None else os.fsencode(value)


def _keys(keys):
    made = (_Key * max(len(keys), 1))()
    for k, key in enumerate(keys):
        if len(key) == 2:
            position, length = key
            order = "asc"
        elif len(key) == 3:
            position, length, order = key
        else:
            raise ValueError("a key is (position, length) or (position, length, \"desc\"): %r" % (key,))
        if order not in ("asc", "desc"):
            raise ValueError("a key's order is \"asc\" or \"desc\", not %r" % (order,))
        made[k] = _Key(int(position), int(length), 1 if order == "desc" else 0)
    return made


def sort(input, record_length, keys=(), target=None, merge_dir=None, threads=0):
    """Sorts the records of `input`, `record_length` bytes each, on `keys`
    (the whole record without any), into `target` (by default the input
    itself), with the temporary files in `merge_dir` (by default the
    current directory), on `threads` threads (0: every CPU the process may
    use). Returns the run account; raises SortError."""
    keys = list(keys)
    key_table = _keys(keys)
    message = ctypes.create_string_buffer(_MESSAGE_ROOM)
    account = ctypes.create_string_buffer(_ACCOUNT_ROOM)
    job = _Job()
    job.size = ctypes.sizeof(_Job)
    job.input = _path(input)
    job.record_length = int(record_length)
    job.target = _path(target)
    job.merge_dir = _path(merge_dir)
    job.keys = ctypes.cast(key_table, ctypes.POINTER(_Key))
    job.key_count = len(keys)
    job.threads = int(threads)
    job.account = ctypes.cast(account, ctypes.c_void_p)
    job.account_size = _ACCOUNT_ROOM
    status = []

    # The sort runs on a thread of its own, which takes no signal, so that
    # Ctrl-C reaches this one and no call of the sort is cut short by it.
    # The end is waited for on an event, which an interrupt leaves as it
    # was, where an interrupted join may take a thread still running for
    # one that ended.
    done = threading.Event()

    def run():
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
            status.append(_library.tolbrike_sort(ctypes.byref(job), message, _MESSAGE_ROOM))
        finally:
            done.set()

    worker = threading.Thread(target=run, name="tolbrike")
    worker.start()
    try:
        while not done.wait(0.25):
            pass
    except KeyboardInterrupt:
        _library.tolbrike_cancel()
        while True:
            try:
                if done.wait(0.25):
                    break
            except KeyboardInterrupt:
                _library.tolbrike_cancel()
        worker.join()
        raise
    worker.join()
    text = message.value.decode(errors="replace")
    if status[0] != 0:
        raise SortError(status[0], text)
    return json.loads(account.value.decode(errors="replace"))
