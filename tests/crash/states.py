#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""states.py: the crash-state checker of the crash test.

A kill is not a crash: after a power cut the disk holds only what was
flushed, in an order the file system chooses. This script reads the system
calls of one real sort, as `strace -f -y` wrote them, replays them on a
replica of the work directories, and then, for a crash after every call,
builds each state of those directories that a crash could leave and checks
in it what the programs promise: the input is only ever read; the target's
name holds the whole old file or the whole, flushed result, never a file in
between; a --parts directory's manifest names a complete set; and once the
program has ended with status 0, the result is there in every state.

    states.py calls
        the strace -e trace= expression a traced run must use
    states.py snapshot DIR... >BEFORE
        the work directories before the run: every entry with its inode,
        and the parts that each file named manifest names
    states.py check LOG --before BEFORE --cwd DIR [--target PATH]
              [--input PATH] [--parts DIR] [--model ext4|weak|both]
        replays LOG and checks every crash state

Two models of what a crash keeps, each file system on its own. ext4:
metadata operations (creating, renaming, linking, removing a name, a new
size, new owner or bits) reach the disk in the order they were made, and
an fsync or fdatasync of anything on the file system commits all of them
made before it; file data reaches the disk only through an fsync or
fdatasync of its inode. weak: the order is the same, but only a flush of a
directory forces the names, a file's owner and bits are kept only through
an fsync of the file itself, and its size and data through an fsync or
fdatasync of it. Unflushed data is simply lost: a file with any write not
flushed is no complete file, whatever the write held. Only flushes of
files in the work directories are counted (and sync(2)): a flush of
another file on the same disk commits the journal too, but leaving it out
can only make the check stricter.

The replay is strict: a call on a file of the work directories that it
does not understand, a descriptor it cannot place, or a replica that ends
unlike the directories on the disk ends the check with status 2, so that a
change in the calls the programs make is seen rather than skipped. Failing
states end it with status 1.
"""

import argparse
import bisect
import json
import os
import re
import sys

# What strace must record: every call that names a file or uses a
# descriptor, every process made, and the calls that do neither but flush
# or write: sync(2), and io_submit(2), which the replay cannot follow and
# so refuses.
TRACE_SET = "%file,%desc,%process,sync,io_submit"


class ReplayError(Exception):
    """The trace holds something the replay cannot follow."""


# ---- Reading strace's lines ----

LINE = re.compile(r"^(\d+)\s+(.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
UNFINISHED = " <unfinished ...>"
EXITED = re.compile(r"^\+\+\+ exited with (\d+) \+\+\+$")
RETURN = re.compile(
    r"^\s*=\s*(-?\d+|0x[0-9a-fA-F]+|\?)(?:<(.*?)>(\(deleted\))?)?(?:\s+(E[A-Z0-9]+))?"
)
FD_TOKEN = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>(\(deleted\))?)?$")
PROC_FD = re.compile(r"^/proc/(self|thread-self|\d+)(?:/task/\d+)?/fd/(\d+)$")


class Call:
    """One completed system call: who made it, its name, its arguments as
    strace printed them, and what it returned."""

    def __init__(self, tid, text, lineno):
        self.tid = tid
        self.text = text
        self.lineno = lineno
        m = re.match(r"^(\w+)\(", text)
        if not m:
            raise ReplayError(f"line {lineno}: not a system call: {text}")
        self.name = m.group(1)
        self.args, end = split_args(text, m.end(), lineno)
        r = RETURN.match(text[end:])
        if not r:
            raise ReplayError(f"line {lineno}: no return value: {text}")
        value = r.group(1)
        self.failed = value.startswith("-") and r.group(4) is not None
        self.unknown = value == "?"
        self.ret = None if self.unknown else int(value, 0)
        self.ret_path = annotation_path(r.group(2), r.group(3))

    def short(self):
        text = " ".join(self.text.split())
        text = text if len(text) <= 150 else text[:147] + "..."
        return f"line {self.lineno}: {self.tid} {text}"


def split_args(text, start, lineno):
    """The top-level arguments of the call whose list opens at `start`,
    and the index after its closing parenthesis. Strings, brackets and
    descriptor annotations are skipped whole, so that a comma or a
    parenthesis inside them splits nothing."""
    args, depth, i, begin, n = [], 0, start, start, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            i += 1
            continue
        if c == "<" and i > start and (text[i - 1].isdigit() or text.endswith("AT_FDCWD", 0, i)):
            close = text.find(">", i)
            if close < 0:
                break
            i = close + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                piece = text[begin:i].strip()
                if piece or args:
                    args.append(piece)
                return args, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1
    raise ReplayError(f"line {lineno}: the arguments do not close: {text}")


def annotation_path(path, deleted_mark):
    """(path, deleted) from a descriptor's annotation, in either of the
    forms strace has used for a removed file; None without one."""
    if path is None:
        return None
    deleted = deleted_mark is not None
    if path.endswith(" (deleted)"):
        path, deleted = path[: -len(" (deleted)")], True
    return (path, deleted)


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f", '"': '"', "\\": "\\", "a": "\a", "b": "\b"}


def c_string(token):
    """The text of a quoted argument, or None when it is not one (or was
    cut short by strace, as no path is)."""
    if not token.startswith('"'):
        return None
    out, i = bytearray(), 1
    while i < len(token) and token[i] != '"':
        c = token[i]
        if c == "\\":
            nxt = token[i + 1]
            if nxt in ESCAPES:
                out += ESCAPES[nxt].encode()
                i += 2
            elif nxt == "x":
                out.append(int(token[i + 2 : i + 4], 16))
                i += 4
            else:
                m = re.match(r"[0-7]{1,3}", token[i + 1 :])
                out.append(int(m.group(0), 8))
                i += 1 + len(m.group(0))
        else:
            out += c.encode("utf-8", "surrogateescape")
            i += 1
    if token[i + 1 :].startswith("..."):
        return None
    return out.decode("utf-8", "surrogateescape")


def read_trace(path):
    """The completed calls of a trace in the order they completed, an
    unfinished call joined with its resumption; and the exit statuses."""
    calls, pending, exits = [], {}, {}
    with open(path, encoding="utf-8", errors="surrogateescape") as log:
        for lineno, raw in enumerate(log, 1):
            raw = raw.rstrip("\n")
            m = LINE.match(raw)
            if not m:
                if raw.strip():
                    raise ReplayError(f"line {lineno}: not a line of strace -f: {raw}")
                continue
            tid, text = int(m.group(1)), m.group(2)
            if text.startswith("+++") or text.startswith("---"):
                e = EXITED.match(text)
                if e:
                    exits[tid] = int(e.group(1))
                continue
            r = RESUMED.match(text)
            if r:
                head = pending.pop(tid, None)
                if head is None or not head[0].startswith(r.group(1) + "("):
                    raise ReplayError(f"line {lineno}: a resumption of no unfinished call: {raw}")
                text = head[0] + r.group(2)
                lineno = head[1]
            if text.endswith(UNFINISHED):
                pending[tid] = (text[: -len(UNFINISHED)], lineno)
                continue
            calls.append(Call(tid, text, lineno))
    return calls, exits


# ---- The replica ----


class Inode:
    """A file or directory of the work directories. For each, what the run
    did to it: the calls that changed its content (event numbers), those
    that changed its owner or bits (with their place among the metadata
    operations), and the flushes of it."""

    def __init__(self, ident, kind, dev, orig, origin):
        self.ident = ident
        self.kind = kind
        self.dev = dev
        self.orig = orig
        self.origin = origin
        self.content = []
        self.attrs = []
        self.fsyncs = []
        self.fdatasyncs = []
        self.unnamed_path = None

    def written(self):
        return bool(self.content or self.attrs)


class FileSystem:
    """One file system's journal: its metadata operations in order, as
    (event, operation), and the events that bound what a crash keeps."""

    def __init__(self, dev):
        self.dev = dev
        self.meta = []
        self.commits = []
        self.dir_flushes = []
        self.full_syncs = []


class FdTable:
    def __init__(self, entries=None):
        self.entries = dict(entries or {})


class FsInfo:
    def __init__(self, cwd):
        self.cwd = cwd


class Process:
    """A thread as the replay sees it: the descriptor table and the
    working directory it shares with whoever it shares them with."""

    def __init__(self, tid, files, fsinfo):
        self.tid = tid
        self.files = files
        self.fsinfo = fsinfo


def apply_op(ns, op):
    """Applies one namespace operation to a name-to-inode mapping."""
    kind = op[0]
    if kind == "link":
        ns[op[1]] = op[2]
    elif kind == "unlink":
        del ns[op[1]]
    elif kind == "rename":
        src, dst = op[1], op[2]
        if ns.get(src) == ns.get(dst):
            return
        moved = {p: v for p, v in ns.items() if p == src or p.startswith(src + "/")}
        for p in [p for p in ns if p == dst or p.startswith(dst + "/")]:
            del ns[p]
        for p, v in moved.items():
            del ns[p]
            ns[dst + p[len(src) :]] = v
    elif kind == "exchange":
        a, b = op[1], op[2]
        under_a = {p: v for p, v in ns.items() if p == a or p.startswith(a + "/")}
        under_b = {p: v for p, v in ns.items() if p == b or p.startswith(b + "/")}
        for p in list(under_a) + list(under_b):
            del ns[p]
        for p, v in under_a.items():
            ns[b + p[len(a) :]] = v
        for p, v in under_b.items():
            ns[a + p[len(b) :]] = v
    # "attr" and "size" change no name: they hold a place in the journal.


def describe_op(op, inodes):
    kind = op[0]
    if kind == "link":
        return f"{op[1]} made"
    if kind == "unlink":
        return f"{op[1]} removed"
    if kind in ("rename", "exchange"):
        return f"{op[1]} {'renamed to' if kind == 'rename' else 'exchanged with'} {op[2]}"
    return f"{'owner or bits' if kind == 'attr' else 'size'} of {inodes[op[1]].origin}"


class Replay:
    """Replays a trace on the replica of the work directories."""

    def __init__(self, before, cwd):
        self.roots = [r["path"] for r in before["roots"]]
        self.inodes = {}
        self.ns = {}
        self.fs = {}
        for path, e in before["entries"].items():
            ident = f"o{e['dev']}:{e['ino']}"
            if ident not in self.inodes:
                self.inodes[ident] = Inode(ident, e["kind"], e["dev"], True, f"the original {path}")
            self.ns[path] = ident
            self.filesystem(e["dev"])
        self.initial_ns = dict(self.ns)
        self.cwd = cwd
        self.procs = {}
        self.creator = {}
        self.root_tid = None
        self.events = []
        self.new_count = 0

    def filesystem(self, dev):
        if dev not in self.fs:
            self.fs[dev] = FileSystem(dev)
        return self.fs[dev]

    def tracked(self, path):
        return any(path == r or path.startswith(r + "/") for r in self.roots)

    def names_of(self, ident):
        return [p for p, v in self.ns.items() if v == ident]

    def event(self, call):
        self.events.append(call)
        return len(self.events)

    def journal(self, k, dev, op):
        """Notes a metadata operation, applies it to the live replica and
        returns its place in its file system's journal."""
        fs = self.filesystem(dev)
        fs.meta.append((k, op))
        apply_op(self.ns, op)
        return len(fs.meta) - 1

    def new_inode(self, kind, dev, origin):
        self.new_count += 1
        ident = f"n{self.new_count}"
        self.inodes[ident] = Inode(ident, kind, dev, False, origin)
        return self.inodes[ident]

    # ---- Processes and descriptors ----

    def process(self, tid):
        if tid in self.procs:
            return self.procs[tid]
        if tid in self.creator:
            parent, flags = self.creator[tid]
            self.spawn(self.process(parent), tid, flags)
            return self.procs[tid]
        if self.root_tid is not None:
            raise ReplayError(f"thread {tid} appears, made by no traced call")
        self.root_tid = tid
        self.procs[tid] = Process(tid, FdTable(), FsInfo(self.cwd))
        return self.procs[tid]

    def spawn(self, parent, tid, flags):
        if tid in self.procs:
            return
        files = parent.files if "CLONE_FILES" in flags else FdTable(parent.files.entries)
        fsinfo = parent.fsinfo if "CLONE_FS" in flags else FsInfo(parent.fsinfo.cwd)
        self.procs[tid] = Process(tid, files, fsinfo)

    def check_annotation(self, inode, annotation, call):
        """The path strace showed for a descriptor must be one the replica
        gives its inode: a name it has, or, for a removed name, one it has
        no more (an unnamed file keeps the name strace first showed)."""
        if annotation is None:
            return
        path, deleted = annotation
        names = self.names_of(inode.ident)
        if deleted:
            ok = path == inode.unnamed_path or path not in names
        else:
            ok = path in names
        if not ok:
            raise ReplayError(
                f"{call.short()}\n  strace shows {path}{' (deleted)' if deleted else ''}, "
                f"the replica holds {inode.origin} under {names or 'no name'}"
            )

    def fd_inode(self, proc, token, call):
        """The inode of a descriptor argument, or None for a file outside
        the work directories (a pipe, a socket, a library)."""
        m = FD_TOKEN.match(token)
        if not m or m.group(1) == "AT_FDCWD":
            raise ReplayError(f"{call.short()}\n  not a descriptor: {token}")
        fd = int(m.group(1))
        annotation = annotation_path(m.group(2), m.group(3))
        ident = proc.files.entries.get(fd, (None, False))[0]
        if ident is not None:
            inode = self.inodes[ident]
            self.check_annotation(inode, annotation, call)
            return inode
        if annotation is not None and self.tracked(annotation[0]):
            raise ReplayError(f"{call.short()}\n  descriptor {fd} is on {annotation[0]}, which the replay did not see opened")
        return None

    def set_fd(self, proc, fd, ident, cloexec, call):
        """Notes a descriptor the call gave out, which must have been free."""
        if fd in proc.files.entries:
            raise ReplayError(f"{call.short()}\n  descriptor {fd} is given out again: the replay missed its closing")
        if ident is not None:
            proc.files.entries[fd] = (ident, cloexec)

    # ---- Paths ----

    def base_dir(self, proc, token, call):
        """The directory a relative path starts from: the working
        directory, or a directory descriptor's."""
        m = FD_TOKEN.match(token)
        if not m:
            raise ReplayError(f"{call.short()}\n  not a directory descriptor: {token}")
        annotation = annotation_path(m.group(2), m.group(3))
        if m.group(1) == "AT_FDCWD":
            if annotation is not None and annotation[0] != proc.fsinfo.cwd:
                raise ReplayError(
                    f"{call.short()}\n  the working directory is {annotation[0]}, the replay has {proc.fsinfo.cwd}"
                )
            return proc.fsinfo.cwd
        inode = self.fd_inode(proc, token, call)
        if inode is not None:
            names = self.names_of(inode.ident)
            if len(names) != 1:
                raise ReplayError(f"{call.short()}\n  directory descriptor with names {names}")
            return names[0]
        if annotation is None:
            raise ReplayError(f"{call.short()}\n  directory descriptor {token} without its path")
        return annotation[0]

    def resolve(self, proc, dirfd, token, call):
        """A path argument made absolute, or ("fd", inode) for a
        /proc/self/fd/N link, which reaches the descriptor's file."""
        path = c_string(token)
        if path is None:
            raise ReplayError(f"{call.short()}\n  not a whole path: {token}")
        if not path.startswith("/"):
            base = proc.fsinfo.cwd if dirfd is None else self.base_dir(proc, dirfd, call)
            path = os.path.join(base, path)
        path = os.path.normpath(path)
        m = PROC_FD.match(path)
        if m:
            owner = proc if m.group(1) in ("self", "thread-self") else self.procs.get(int(m.group(1)))
            ident = owner.files.entries.get(int(m.group(2)), (None, False))[0] if owner else None
            return ("fd", self.inodes[ident] if ident else None)
        return path

    def inode_at(self, path, call):
        ident = self.ns.get(path)
        if ident is None:
            raise ReplayError(f"{call.short()}\n  {path} does not exist in the replica")
        return self.inodes[ident]

    def parent_dev(self, path, call):
        parent = self.ns.get(os.path.dirname(path))
        if parent is None or self.inodes[parent].kind != "dir":
            raise ReplayError(f"{call.short()}\n  the directory of {path} is not in the replica")
        return self.inodes[parent].dev

    # ---- The calls ----

    def replay(self, calls):
        for call in calls:
            if call.name in ("clone", "clone3", "fork", "vfork") and not call.failed and call.ret:
                m = re.search(r"flags=([A-Z0-9_|]+)", call.text)
                self.creator[call.ret] = (call.tid, m.group(1).split("|") if m else [])
        for call in calls:
            proc = self.process(call.tid)
            handler = HANDLERS.get(call.name)
            if handler is None:
                handler = Replay.on_harmless if call.name in HARMLESS else Replay.on_unknown
            handler(self, proc, call)

    def on_unknown(self, proc, call):
        """A call the replay does not know: harmless unless it names a file
        of the work directories, or a descriptor of one."""
        for fd, path in re.findall(r"(\d+)<(/[^>]*)>", call.text):
            if int(fd) in proc.files.entries or self.tracked(path.replace(" (deleted)", "")):
                raise ReplayError(f"{call.short()}\n  {call.name} is not understood, and it is on {path}")
        for quoted in re.findall(r'"(?:[^"\\]|\\.)*"', call.text):
            text = c_string(quoted)
            if text and len(text) < 4096:
                path = os.path.normpath(os.path.join(proc.fsinfo.cwd, text))
                if path in self.ns or (text.startswith("/") and self.tracked(path)):
                    raise ReplayError(f"{call.short()}\n  {call.name} is not understood, and it names {path}")
        if call.name in ("io_uring_setup", "io_submit"):
            raise ReplayError(f"{call.short()}\n  asynchronous I/O cannot be followed in a trace")

    def on_harmless(self, proc, call):
        """Reads, inquiries and waits: nothing a crash could keep. Their
        descriptors are still checked, so that a lost one shows."""
        for token in call.args:
            m = FD_TOKEN.match(token)
            if m and m.group(1) != "AT_FDCWD" and m.group(2) is not None:
                self.fd_inode(proc, token, call)

    def on_open(self, proc, call):
        if call.name == "creat":
            dirfd, path_tok, flags = None, call.args[0], ["O_CREAT", "O_WRONLY", "O_TRUNC"]
        elif call.name == "open":
            dirfd, path_tok, flags = None, call.args[0], call.args[1].split("|")
        else:
            dirfd, path_tok = call.args[0], call.args[1]
            flag_text = call.args[2]
            if call.name == "openat2":
                m = re.search(r"flags=([A-Z0-9_|]+)", flag_text)
                flag_text = m.group(1) if m else ""
            flags = flag_text.split("|")
        target = self.resolve(proc, dirfd, path_tok, call)
        if call.failed or call.unknown:
            return
        cloexec = "O_CLOEXEC" in flags
        if isinstance(target, tuple):
            inode = target[1]
            if inode is not None and "O_TRUNC" in flags:
                inode.content.append(self.event(call))
            self.set_fd(proc, call.ret, inode.ident if inode else None, cloexec, call)
            return
        if not self.tracked(target):
            self.set_fd(proc, call.ret, None, cloexec, call)
            return
        if "O_TMPFILE" in flags:
            directory = self.inode_at(target, call)
            k = self.event(call)
            inode = self.new_inode("file", directory.dev, f"the unnamed file made in {target} at call {k}")
            inode.unnamed_path = call.ret_path[0] if call.ret_path else None
        elif target in self.ns:
            inode = self.inodes[self.ns[target]]
            if "O_CREAT" in flags and "O_EXCL" in flags:
                raise ReplayError(f"{call.short()}\n  made exclusively, but {target} was there already")
            if "O_TRUNC" in flags and inode.kind == "file":
                inode.content.append(self.event(call))
        else:
            if "O_CREAT" not in flags:
                raise ReplayError(f"{call.short()}\n  opened, but {target} is not in the replica")
            dev = self.parent_dev(target, call)
            k = self.event(call)
            inode = self.new_inode("file", dev, f"the file made at call {k} as {target}")
            self.journal(k, dev, ("link", target, inode.ident))
        self.set_fd(proc, call.ret, inode.ident, cloexec, call)
        self.check_annotation(inode, call.ret_path, call)

    def on_close(self, proc, call):
        m = FD_TOKEN.match(call.args[0])
        if m and m.group(1) != "AT_FDCWD":
            if int(m.group(1)) in proc.files.entries:
                self.fd_inode(proc, call.args[0], call)
            proc.files.entries.pop(int(m.group(1)), None)

    def on_close_range(self, proc, call):
        if call.failed:
            return
        first = int(call.args[0], 0)
        last = sys.maxsize if call.args[1].startswith("~") else int(call.args[1], 0)
        flags = call.args[2]
        if "CLOSE_RANGE_UNSHARE" in flags:
            proc.files = FdTable(proc.files.entries)
        for fd in [fd for fd in proc.files.entries if first <= fd <= last]:
            if "CLOSE_RANGE_CLOEXEC" in flags:
                proc.files.entries[fd] = (proc.files.entries[fd][0], True)
            else:
                del proc.files.entries[fd]

    def on_dup(self, proc, call):
        inode = self.fd_inode(proc, call.args[0], call)
        if call.failed:
            return
        if call.name == "fcntl":
            cmd = call.args[1]
            if cmd == "F_SETFD":
                if inode is not None:
                    fd = int(FD_TOKEN.match(call.args[0]).group(1))
                    proc.files.entries[fd] = (inode.ident, "FD_CLOEXEC" in call.args[2])
                return
            if cmd not in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
                return
            cloexec = cmd == "F_DUPFD_CLOEXEC"
            new = call.ret
        elif call.name == "dup":
            cloexec, new = False, call.ret
        else:
            new = int(FD_TOKEN.match(call.args[1]).group(1))
            cloexec = call.name == "dup3" and "O_CLOEXEC" in call.args[2]
            if new == int(FD_TOKEN.match(call.args[0]).group(1)):
                return
            proc.files.entries.pop(new, None)
        self.set_fd(proc, new, inode.ident if inode else None, cloexec, call)

    def on_exec(self, proc, call):
        if call.failed or call.unknown:
            return
        # A new program keeps its descriptors but those closed on exec, in
        # a table of its own.
        proc.files = FdTable({fd: e for fd, e in proc.files.entries.items() if not e[1]})

    def on_chdir(self, proc, call):
        if call.failed:
            return
        if call.name == "fchdir":
            m = FD_TOKEN.match(call.args[0])
            annotation = annotation_path(m.group(2), m.group(3)) if m else None
            if annotation is None:
                raise ReplayError(f"{call.short()}\n  fchdir to a directory without its path")
            proc.fsinfo.cwd = annotation[0]
        else:
            proc.fsinfo.cwd = self.resolve(proc, None, call.args[0], call)

    def on_clone(self, proc, call):
        if not call.failed and call.ret:
            self.process(call.ret)

    # Which argument holds the descriptor written to.
    WRITTEN_FD = {"write": 0, "pwrite64": 0, "writev": 0, "pwritev": 0, "pwritev2": 0,
                  "copy_file_range": 2, "sendfile": 0, "splice": 2, "vmsplice": 0, "tee": 1}

    def on_write(self, proc, call):
        inode = self.fd_inode(proc, call.args[self.WRITTEN_FD[call.name]], call)
        if inode is None or call.failed or not call.ret:
            return
        inode.content.append(self.event(call))

    def on_resize(self, proc, call):
        if call.name == "truncate":
            target = self.resolve(proc, None, call.args[0], call)
            inode = self.inode_at(target, call) if self.tracked(target) else None
        else:
            inode = self.fd_inode(proc, call.args[0], call)
        if inode is None or call.failed:
            return
        k = self.event(call)
        inode.content.append(k)
        self.journal(k, inode.dev, ("size", inode.ident))

    def on_flush(self, proc, call):
        if call.name == "sync":
            if not call.failed:
                k = self.event(call)
                for fs in self.fs.values():
                    fs.full_syncs.append(k)
                    fs.commits.append(k)
                    fs.dir_flushes.append(k)
            return
        inode = self.fd_inode(proc, call.args[0], call)
        if inode is None or call.failed:
            return
        k = self.event(call)
        fs = self.filesystem(inode.dev)
        if call.name == "syncfs":
            fs.full_syncs.append(k)
            fs.dir_flushes.append(k)
        elif call.name == "fsync":
            inode.fsyncs.append(k)
        else:
            inode.fdatasyncs.append(k)
        fs.commits.append(k)
        if inode.kind == "dir":
            fs.dir_flushes.append(k)

    def on_rename(self, proc, call):
        if call.name == "rename":
            src = self.resolve(proc, None, call.args[0], call)
            dst = self.resolve(proc, None, call.args[1], call)
            flags = "0"
        else:
            src = self.resolve(proc, call.args[0], call.args[1], call)
            dst = self.resolve(proc, call.args[2], call.args[3], call)
            flags = call.args[4] if call.name == "renameat2" else "0"
        if call.failed or not (self.tracked(src) or self.tracked(dst)):
            return
        if not (self.tracked(src) and self.tracked(dst)):
            raise ReplayError(f"{call.short()}\n  a rename into or out of the work directories")
        if flags not in ("0", "RENAME_NOREPLACE", "RENAME_EXCHANGE"):
            raise ReplayError(f"{call.short()}\n  renameat2 with flags {flags} is not modelled")
        inode = self.inode_at(src, call)
        if flags == "RENAME_NOREPLACE" and dst in self.ns:
            raise ReplayError(f"{call.short()}\n  RENAME_NOREPLACE over {dst}, which the replica holds")
        if flags == "RENAME_EXCHANGE":
            self.inode_at(dst, call)
        self.journal(self.event(call), inode.dev, ("exchange" if flags == "RENAME_EXCHANGE" else "rename", src, dst))

    def on_link(self, proc, call):
        if call.name == "link":
            src = self.resolve(proc, None, call.args[0], call)
            dst = self.resolve(proc, None, call.args[1], call)
            flags = "0"
        else:
            flags = call.args[4]
            if "AT_EMPTY_PATH" in flags and c_string(call.args[1]) == "":
                src = ("fd", self.fd_inode(proc, call.args[0], call))
            else:
                src = self.resolve(proc, call.args[0], call.args[1], call)
            dst = self.resolve(proc, call.args[2], call.args[3], call)
        if call.failed:
            return
        if isinstance(src, tuple):
            if src[1] is not None and "AT_SYMLINK_FOLLOW" not in flags and "AT_EMPTY_PATH" not in flags:
                raise ReplayError(f"{call.short()}\n  a link to a /proc descriptor link itself")
            inode = src[1]
        else:
            inode = self.inode_at(src, call) if self.tracked(src) else None
        if inode is None and not self.tracked(dst):
            return
        if inode is None or not self.tracked(dst):
            raise ReplayError(f"{call.short()}\n  a link into or out of the work directories")
        if dst in self.ns:
            raise ReplayError(f"{call.short()}\n  a link made over {dst}, which the replica holds")
        self.journal(self.event(call), inode.dev, ("link", dst, inode.ident))

    def on_unlink(self, proc, call):
        if call.name == "unlinkat":
            target = self.resolve(proc, call.args[0], call.args[1], call)
            directory = "AT_REMOVEDIR" in call.args[2]
        else:
            target = self.resolve(proc, None, call.args[0], call)
            directory = call.name == "rmdir"
        if call.failed or not self.tracked(target):
            return
        inode = self.inode_at(target, call)
        if directory != (inode.kind == "dir"):
            raise ReplayError(f"{call.short()}\n  the replica holds a {inode.kind} at {target}")
        if directory and any(p.startswith(target + "/") for p in self.ns):
            raise ReplayError(f"{call.short()}\n  {target} removed, but the replica holds files in it")
        self.journal(self.event(call), inode.dev, ("unlink", target))

    def on_mkdir(self, proc, call):
        if call.name == "mkdirat":
            target = self.resolve(proc, call.args[0], call.args[1], call)
        else:
            target = self.resolve(proc, None, call.args[0], call)
        if call.failed or not self.tracked(target):
            return
        if target in self.ns:
            raise ReplayError(f"{call.short()}\n  made, but {target} was there already")
        dev = self.parent_dev(target, call)
        k = self.event(call)
        inode = self.new_inode("dir", dev, f"the directory made at call {k} as {target}")
        self.journal(k, dev, ("link", target, inode.ident))

    def on_attr(self, proc, call):
        """A new owner, new bits or a new ACL (an extended attribute): by
        descriptor, by path, or by a descriptor and an empty path."""
        if call.name in ("fchmod", "fchown", "fsetxattr", "fremovexattr"):
            inode = self.fd_inode(proc, call.args[0], call)
        else:
            if call.name in ("chmod", "chown", "lchown", "setxattr", "lsetxattr", "removexattr", "lremovexattr"):
                target = self.resolve(proc, None, call.args[0], call)
            elif "AT_EMPTY_PATH" in call.args[-1] and c_string(call.args[1]) == "":
                target = ("fd", self.fd_inode(proc, call.args[0], call))
            else:
                target = self.resolve(proc, call.args[0], call.args[1], call)
            if isinstance(target, tuple):
                inode = target[1]
            else:
                inode = self.inode_at(target, call) if self.tracked(target) and not call.failed else None
        if inode is None or call.failed:
            return
        k = self.event(call)
        inode.attrs.append((k, self.journal(k, inode.dev, ("attr", inode.ident))))

    def on_mmap(self, proc, call):
        if len(call.args) < 5 or call.args[4].startswith("-1"):
            return
        inode = self.fd_inode(proc, call.args[4], call)
        if inode is not None and "MAP_SHARED" in call.args[3] and "PROT_WRITE" in call.args[2]:
            raise ReplayError(f"{call.short()}\n  writes through a shared mapping cannot be followed in a trace")

    def on_ioctl(self, proc, call):
        inode = self.fd_inode(proc, call.args[0], call)
        if inode is not None and call.args[1] not in ("TCGETS", "TIOCGWINSZ", "FIONREAD", "FIGETBSZ"):
            raise ReplayError(f"{call.short()}\n  ioctl {call.args[1]} on a file of the work directories is not modelled")

    def on_refused(self, proc, call):
        """Files of kinds the models do not know: a link that names a path,
        a device or a pipe made in the work directories."""
        if call.name == "symlink":
            target = self.resolve(proc, None, call.args[1], call)
        elif call.name == "symlinkat":
            target = self.resolve(proc, call.args[1], call.args[2], call)
        elif call.name == "mknod":
            target = self.resolve(proc, None, call.args[0], call)
        else:
            target = self.resolve(proc, call.args[0], call.args[1], call)
        if not call.failed and self.tracked(target):
            raise ReplayError(f"{call.short()}\n  {call.name} in the work directories is not modelled")

HANDLERS = {
    "open": Replay.on_open, "openat": Replay.on_open, "openat2": Replay.on_open, "creat": Replay.on_open,
    "close": Replay.on_close, "close_range": Replay.on_close_range,
    "dup": Replay.on_dup, "dup2": Replay.on_dup, "dup3": Replay.on_dup, "fcntl": Replay.on_dup,
    "execve": Replay.on_exec, "execveat": Replay.on_exec,
    "chdir": Replay.on_chdir, "fchdir": Replay.on_chdir,
    "clone": Replay.on_clone, "clone3": Replay.on_clone, "fork": Replay.on_clone, "vfork": Replay.on_clone,
    "write": Replay.on_write, "pwrite64": Replay.on_write, "writev": Replay.on_write,
    "pwritev": Replay.on_write, "pwritev2": Replay.on_write, "copy_file_range": Replay.on_write,
    "sendfile": Replay.on_write, "splice": Replay.on_write, "vmsplice": Replay.on_write, "tee": Replay.on_write,
    "ftruncate": Replay.on_resize, "truncate": Replay.on_resize, "fallocate": Replay.on_resize,
    "fsync": Replay.on_flush, "fdatasync": Replay.on_flush, "syncfs": Replay.on_flush, "sync": Replay.on_flush,
    "rename": Replay.on_rename, "renameat": Replay.on_rename, "renameat2": Replay.on_rename,
    "link": Replay.on_link, "linkat": Replay.on_link,
    "unlink": Replay.on_unlink, "unlinkat": Replay.on_unlink, "rmdir": Replay.on_unlink,
    "mkdir": Replay.on_mkdir, "mkdirat": Replay.on_mkdir,
    "fchmod": Replay.on_attr, "fchown": Replay.on_attr, "chmod": Replay.on_attr, "chown": Replay.on_attr,
    "lchown": Replay.on_attr, "fchmodat": Replay.on_attr, "fchownat": Replay.on_attr,
    "fchmodat2": Replay.on_attr,
    "fsetxattr": Replay.on_attr, "setxattr": Replay.on_attr, "lsetxattr": Replay.on_attr,
    "fremovexattr": Replay.on_attr, "removexattr": Replay.on_attr, "lremovexattr": Replay.on_attr,
    "mmap": Replay.on_mmap, "ioctl": Replay.on_ioctl,
    "symlink": Replay.on_refused, "symlinkat": Replay.on_refused,
    "mknod": Replay.on_refused, "mknodat": Replay.on_refused,
}

# Calls that read, ask or wait and change nothing a crash could keep. The
# times of a file are no part of the promise, and sync_file_range makes
# nothing durable: it is no flush in either model. A flock or a seek
# changes nothing on the disk.
HARMLESS = {
    "read", "pread64", "readv", "preadv", "preadv2", "fstat", "newfstatat", "stat", "lstat", "statx",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents", "getdents64", "lseek",
    "flock", "fadvise64", "readahead", "statfs", "fstatfs", "getxattr", "lgetxattr", "fgetxattr",
    "listxattr", "llistxattr", "flistxattr", "getcwd", "poll", "ppoll", "select", "pselect6",
    "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2", "inotify_add_watch", "utime", "utimes",
    "utimensat", "futimesat", "sync_file_range", "exit", "exit_group", "wait4", "waitid",
}


# ---- The crash states ----


class Checker:
    """Builds, for a crash after every event and for every choice of the
    metadata a crash keeps, the state of the names the promise is about,
    and checks it."""

    def __init__(self, replay, before, args):
        self.r = replay
        self.n = len(replay.events)
        status = args.status if args.status is not None else replay.exits.get(replay.root_tid)
        if status is None:
            raise ReplayError("the program's exit status is in neither the trace nor --status")
        self.exited_ok = status == 0
        self.failures = {}
        self.counts = {}
        self.duties = []  # (file system, check)
        self.problems = []
        self.ready = {}
        ns0, nsN = replay.initial_ns, replay.ns
        self.interest = set()
        self.target = None
        if args.target:
            t = os.path.normpath(args.target)
            self.target, self.old_target, self.result = t, ns0.get(t), nsN.get(t)
            self.interest.add(t)
            if self.result is None or replay.inodes[self.result].orig:
                self.problems = [f"after the run {t} holds no new file"]
            self.duties.append((self.dev_of(t), self.check_target))
        if args.input and os.path.normpath(args.input) != self.target:
            i = os.path.normpath(args.input)
            self.input, self.old_input = i, ns0.get(i)
            if self.old_input is None:
                raise ReplayError(f"the input {i} is not in the snapshot before the run")
            self.interest.add(i)
            self.duties.append((self.dev_of(i), self.check_input))
        if args.parts:
            d = os.path.normpath(args.parts)
            self.manifest = os.path.join(d, "manifest")
            self.old_manifest, self.new_manifest = ns0.get(self.manifest), nsN.get(self.manifest)
            self.old_parts = [os.path.join(d, p) for p in before["manifests"].get(self.manifest, [])]
            self.new_parts = [os.path.join(d, p) for p in manifest_parts(self.manifest)]
            self.interest |= {self.manifest, *self.old_parts, *self.new_parts}
            self.duties.append((self.dev_of(d), self.check_parts))

    def dev_of(self, path):
        """The file system of a name the promise is about (or of the
        directory it is made in)."""
        for p in (path, os.path.dirname(path)):
            for ns in (self.r.initial_ns, self.r.ns):
                if p in ns:
                    return self.r.inodes[ns[p]].dev
        raise ReplayError(f"{path} lies in none of the work directories")

    # ---- What one inode is, in one state ----

    def readiness(self, ident):
        """When an inode becomes a complete file: the first event after
        which its last write is flushed, the last event that changes its
        owner or bits, the first after which all of those are flushed by
        an fsync of it (the weak model), and the last of their places in
        the journal (the ext4 model)."""
        if ident not in self.ready:
            inode = self.r.inodes[ident]
            fs = self.r.fs[inode.dev]
            never = self.n + 1
            flushes = sorted(inode.fsyncs + inode.fdatasyncs + fs.full_syncs)
            full = sorted(inode.fsyncs + fs.full_syncs)

            def first_after(events, at):
                i = bisect.bisect_right(events, at)
                return events[i] if i < len(events) else never

            content = first_after(flushes, max(inode.content)) if inode.content else 0
            attrs_last = max((a for a, _ in inode.attrs), default=0)
            attrs_fsynced = max((first_after(full, a) for a, _ in inode.attrs), default=0)
            place = max((p for _, p in inode.attrs), default=-1)
            self.ready[ident] = (content, attrs_last, attrs_fsynced, place)
        return self.ready[ident]

    def complete(self, ident, k, j, model):
        """Whether the inode is a complete new file in the state after
        event k with the first j metadata operations of its file system
        kept."""
        if ident is None or self.r.inodes[ident].orig:
            return False
        content, attrs_last, attrs_fsynced, place = self.readiness(ident)
        if model == "ext4":
            return k >= content and k >= attrs_last and j > place
        return k >= content and k >= attrs_fsynced

    def why_incomplete(self, ident, k, j, model):
        inode = self.r.inodes[ident]
        fs = self.r.fs[inode.dev]
        if inode.content and max(inode.content) > k:
            return f"still to be written (call {max(inode.content)} writes it)"
        if inode.content and self.readiness(ident)[0] > k:
            return f"its write at call {max(inode.content)} is not flushed"
        full = inode.fsyncs + fs.full_syncs
        for a, place in inode.attrs:
            if a > k:
                return f"still to get its owner or bits (call {a})"
            if (model == "ext4" and place >= j) or (model == "weak" and not any(a < f <= k for f in full)):
                return f"its owner or bits from call {a} are not kept"
        return "complete"

    def what(self, ident, k, j, model):
        if ident is None:
            return "nothing"
        inode = self.r.inodes[ident]
        if inode.orig:
            return f"{inode.origin}{', written by the run' if inode.written() else ''}"
        return f"{inode.origin}, {self.why_incomplete(ident, k, j, model)}"

    def unwritten_original(self, ident, expected):
        return ident is not None and ident == expected and not self.r.inodes[ident].written()

    # ---- The promise, one state at a time ----

    def check_target(self, names, k, j, model):
        cur, last = names.get(self.target), k == self.n and self.exited_ok
        if cur is not None and cur == self.result and self.complete(cur, k, j, model):
            return None
        if not last and cur is None and self.old_target is None:
            return None
        if not last and self.old_target is not None and self.unwritten_original(cur, self.old_target):
            return None
        want = "the complete result" if last else "the old file or the complete result"
        return f"{self.target} holds {self.what(cur, k, j, model)}; it must hold {want}"

    def check_input(self, names, k, j, model):
        cur = names.get(self.input)
        if self.unwritten_original(cur, self.old_input):
            return None
        return f"the input {self.input} holds {self.what(cur, k, j, model)}"

    def check_parts(self, names, k, j, model):
        cur, last = names.get(self.manifest), k == self.n and self.exited_ok
        if cur is not None and cur == self.new_manifest:
            bad = [(p, names.get(p)) for p in [self.manifest] + self.new_parts]
            bad = [(p, i) for p, i in bad if not self.complete(i, k, j, model)]
            if not bad and self.new_parts:
                return None
            p, i = bad[0] if bad else (self.manifest, cur)
            return f"the new manifest is named, but {p} holds {self.what(i, k, j, model)}"
        if last:
            return f"{self.manifest} holds {self.what(cur, k, j, model)}; it must hold the complete new manifest"
        if cur is None:
            return None if self.old_manifest is None else f"{self.manifest} is gone"
        if self.unwritten_original(cur, self.old_manifest):
            bad = [p for p in self.old_parts if not self.unwritten_original(names.get(p), self.r.initial_ns.get(p))]
            if not bad:
                return None
            return f"the old manifest is named, but {bad[0]} holds {self.what(names.get(bad[0]), k, j, model)}"
        return f"{self.manifest} holds {self.what(cur, k, j, model)}"

    # ---- Every state ----

    def run(self, models):
        for model in models:
            self.counts[model] = 0
            self.failures[model] = []
        for dev in sorted({dev for dev, _ in self.duties}):
            fs = self.r.fs[dev]
            duties = [check for d, check in self.duties if d == dev]
            names_after = self.names_after(fs)
            op_events = [k for k, _ in fs.meta]
            for model in models:
                bounds = sorted(fs.commits) if model == "ext4" else sorted(fs.dir_flushes)
                for k in range(self.n + 1):
                    hi = bisect.bisect_right(op_events, k)
                    b = bisect.bisect_right(bounds, k)
                    lo = bisect.bisect_left(op_events, bounds[b - 1]) if b else 0
                    for j in range(lo, hi + 1):
                        self.counts[model] += 1
                        for check in duties:
                            why = check(names_after[j], k, j, model)
                            if why:
                                self.failures[model].append((k, fs, j, why))
        return self

    def names_after(self, fs):
        """The inodes under the names of interest after each prefix of the
        file system's metadata operations."""
        ns = dict(self.r.initial_ns)
        out = [{p: ns.get(p) for p in self.interest}]
        for _, op in fs.meta:
            apply_op(ns, op)
            out.append({p: ns.get(p) for p in self.interest})
        return out

    def report(self, shown_each):
        for model, failures in self.failures.items():
            for k, fs, j, why in failures[:shown_each]:
                at = self.r.events[k - 1].short() if k else "before the first call"
                kept = (f"through {describe_op(fs.meta[j - 1][1], self.r.inodes)} (call {fs.meta[j - 1][0]})"
                        if j else "none")
                print(f"FAIL [{model}] crash after call {k} ({at})\n    metadata kept: {kept}\n    {why}")
            if len(failures) > shown_each:
                print(f"FAIL [{model}] ... and {len(failures) - shown_each} more failing states")
        for model in self.counts:
            print(f"STATES {model} {self.counts[model]} {len(self.failures[model])}")


def manifest_parts(path):
    """The part names a manifest lists (lines "part R NAME FIRST COUNT")."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return [w[2] for w in (line.split() for line in f) if len(w) == 5 and w[0] == "part"]
    except OSError:
        return []


# ---- The directories on the disk ----


def snapshot(dirs):
    roots, entries, manifests = [], {}, {}
    for d in dirs:
        d = os.path.realpath(d)
        roots.append({"path": d})
        for top, subdirs, files in os.walk(d):
            for name in [top] + [os.path.join(top, n) for n in subdirs + files]:
                if name in entries:
                    continue
                st = os.lstat(name)
                kind = "dir" if os.path.isdir(name) and not os.path.islink(name) else \
                    "file" if os.path.isfile(name) and not os.path.islink(name) else "other"
                entries[name] = {"ino": st.st_ino, "dev": st.st_dev, "kind": kind}
                if kind == "file" and os.path.basename(name) == "manifest":
                    manifests[name] = manifest_parts(name)
    return {"roots": roots, "entries": entries, "manifests": manifests}


def compare_with_disk(replay, before):
    """The replica after the whole trace must be the directories as the
    run left them: the same names, an original file where one stayed, and
    one file on the disk for each file of the replica."""
    now = snapshot([r["path"] for r in before["roots"]])["entries"]
    if set(now) != set(replay.ns):
        extra = sorted(set(now) - set(replay.ns))[:5]
        missing = sorted(set(replay.ns) - set(now))[:5]
        raise ReplayError(f"the replica does not end as the disk: on the disk only {extra}, in the replica only {missing}")
    seen = {}
    for path, ident in replay.ns.items():
        inode, real = replay.inodes[ident], now[path]
        if inode.orig and ident != f"o{real['dev']}:{real['ino']}":
            raise ReplayError(f"{path}: the replica holds {inode.origin}, the disk another file")
        if seen.setdefault(ident, real["ino"]) != real["ino"]:
            raise ReplayError(f"{path}: one file in the replica, two on the disk")
    if len(set(seen.values())) != len(seen):
        raise ReplayError("two files of the replica are one on the disk")


def main():
    parser = argparse.ArgumentParser(description="Checks every crash state of a traced sort.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("calls")
    snap = sub.add_parser("snapshot")
    snap.add_argument("dirs", nargs="+")
    check = sub.add_parser("check")
    check.add_argument("log")
    check.add_argument("--before", required=True)
    check.add_argument("--cwd", required=True)
    check.add_argument("--target")
    check.add_argument("--input")
    check.add_argument("--parts")
    check.add_argument("--model", choices=["ext4", "weak", "both"], default="both")
    check.add_argument("--status", type=int, help="the traced program's exit status (strace -qq leaves it out)")
    check.add_argument("--events", action="store_true", help="list the calls that changed the work directories")
    check.add_argument("--show", type=int, default=8, help="failing states shown for each model")
    args = parser.parse_args()
    if args.command == "calls":
        print(TRACE_SET)
        return 0
    if args.command == "snapshot":
        json.dump(snapshot(args.dirs), sys.stdout)
        return 0
    with open(args.before, encoding="utf-8") as f:
        before = json.load(f)
    try:
        calls, exits = read_trace(args.log)
        replay = Replay(before, os.path.normpath(args.cwd))
        replay.replay(calls)
        replay.exits = exits
        compare_with_disk(replay, before)
        for name in ("target", "input", "parts"):
            if getattr(args, name):
                setattr(args, name, os.path.normpath(os.path.join(args.cwd, getattr(args, name))))
        checker = Checker(replay, before, args)
        if args.events:
            for k, call in enumerate(replay.events, 1):
                print(f"event {k}: {call.short()}")
        for problem in checker.problems:
            print(f"FAIL {problem}")
        models = ["ext4", "weak"] if args.model == "both" else [args.model]
        checker.run(models).report(args.show)
    except ReplayError as e:
        print(f"states.py: the trace cannot be replayed: {e}", file=sys.stderr)
        return 2
    if not checker.exited_ok:
        print("states.py: the traced program did not end with status 0", file=sys.stderr)
        return 1
    failing = any(checker.failures.values()) or checker.problems
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
