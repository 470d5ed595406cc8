"""Finding and running the filter: where the programs are looked for, and one
child process per request with bounded reading of its output, a time limit,
and its whole process group ended when it runs over either."""

import os
import signal
import stat
import subprocess
import threading
import time
from typing import Optional

from ._common import (EXT_FILTER_NAME, EXT_FILTER_VARIABLE, FILTER_NAME, FILTER_VARIABLE, LodError, LodTimeoutError,
                      _fail)
from ._types import PathLike

# Standard error is kept for the failure line only: its last part, this much.
_MAX_STDERR_BYTES = 1 << 16
_READ_CHUNK_BYTES = 1 << 16
# After the filter's group is killed, how long its pipes may take to close.
_PIPE_CLOSE_GRACE_SECONDS = 2.0
# In its own process group the filter can be ended with all it started.
_OWN_GROUP = os.name == "posix" and hasattr(os, "killpg")


def _is_executable_file(path):
    try:
        return stat.S_ISREG(os.stat(path).st_mode) and os.access(path, os.X_OK)
    except OSError:
        return False


def _program_folders():
    """Inside or beside this package, then PATH's folders."""
    here = os.path.dirname(os.path.abspath(__file__))
    yield here
    yield os.path.dirname(here)
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:  # an empty entry would mean the current folder
            yield folder


def _find_program(name, folders):
    for folder in folders:
        candidate = os.path.join(folder, name)
        if _is_executable_file(candidate):
            return candidate
    return None


def find_filter() -> Optional[str]:
    """The filter QOVA_FILTER names, else the one inside or beside this
    package, then on PATH; None when there is none (or when QOVA_FILTER names
    something that is not an executable file)."""
    named = os.environ.get(FILTER_VARIABLE)
    if named:
        return os.path.abspath(named) if _is_executable_file(named) else None
    return _find_program(FILTER_NAME, _program_folders())


def find_ext_filter(filter: Optional[PathLike] = None) -> Optional[str]:
    """qova-character-lod-ext for extended requests: the one QOVA_EXT_FILTER
    names, else beside the filter (`filter`, or the one find_filter finds),
    else inside or beside this package, then on PATH; None when there is none
    (or when QOVA_EXT_FILTER names something that is not an executable file)."""
    named = os.environ.get(EXT_FILTER_VARIABLE)
    if named:
        return os.path.abspath(named) if _is_executable_file(named) else None
    plain = filter if isinstance(filter, (str, os.PathLike)) else find_filter()
    beside = [os.path.dirname(os.path.abspath(os.fspath(plain)))] if plain is not None else []
    return _find_program(EXT_FILTER_NAME, beside + list(_program_folders()))


def _given_program(value, argument):
    if not isinstance(value, (str, os.PathLike)):
        _fail(argument, f"must be a path, not {type(value).__name__}")
    path = os.fspath(value)
    if not _is_executable_file(path):
        _fail(argument, f"{path} is not an executable file")
    # Absolute, so that a bare name runs the file just checked, not one on PATH.
    return os.path.abspath(path)


def _filter_path(filter):
    if filter is None:
        named = os.environ.get(FILTER_VARIABLE)
        if named and not _is_executable_file(named):
            raise LodError(f"{FILTER_VARIABLE}: {named} is not an executable file")
        path = find_filter()
        if path is None:
            # The package carries no programs: say every way to give it one.
            raise LodError(f"cannot find {FILTER_NAME} inside or beside the qova_lod package or on PATH: "
                           f"pass filter=PATH, set {FILTER_VARIABLE}=PATH, or install the filter onto PATH "
                           f"(build qova-character-lod and run cmake --install, which puts it in PREFIX/bin)")
        return path
    return _given_program(filter, "filter")


def _ext_filter_path(ext_filter, filter):
    if ext_filter is not None:
        return _given_program(ext_filter, "ext_filter")
    named = os.environ.get(EXT_FILTER_VARIABLE)
    if named and not _is_executable_file(named):
        raise LodError(f"{EXT_FILTER_VARIABLE}: {named} is not an executable file")
    path = find_ext_filter(filter)
    if path is None:
        raise LodError(f"cannot find {EXT_FILTER_NAME} (needed for vertex_lock, joints, permissive, prune or move_vertices) "
                       f"beside the filter, inside or beside the qova_lod package or on PATH: pass "
                       f"ext_filter=PATH, set {EXT_FILTER_VARIABLE}=PATH, or install it beside the filter "
                       f"(cmake --install puts both in PREFIX/bin)")
    return path


def _last_line(text):
    """The filter's failure line: its last, since only the tail of standard error is kept."""
    lines = text.decode("utf-8", "replace").strip().splitlines()
    return lines[-1].strip() if lines else ""


class _Drain(threading.Thread):
    """Reads one of the filter's output streams on its own thread, keeping at
    most `limit` bytes: the first ones (stopping one byte past the limit, which
    shows it was passed) or, with keep_last, the last ones."""

    def __init__(self, stream, limit, keep_last):
        super().__init__(daemon=True)  # a pipe held open by a stray process must not keep Python from exiting
        self._stream, self._limit, self._keep_last = stream, limit, keep_last
        self.data = bytearray()
        self.over_limit = False

    def run(self):
        try:
            if self._keep_last:
                self._read_keeping_last()
            else:
                self._read_keeping_first()
        except OSError:
            pass  # the stream broke: what was read is all there is

    def _read_keeping_first(self):
        while len(self.data) <= self._limit:
            piece = self._stream.read(min(_READ_CHUNK_BYTES, self._limit + 1 - len(self.data)))
            if not piece:
                return
            self.data += piece
        self.over_limit = True

    def _read_keeping_last(self):
        while True:
            piece = self._stream.read(_READ_CHUNK_BYTES)
            if not piece:
                break
            self.data += piece
            if len(self.data) > 2 * self._limit:  # trimmed now and then, not on every read
                del self.data[:-self._limit]
                self.over_limit = True
        if len(self.data) > self._limit:
            del self.data[:-self._limit]
            self.over_limit = True


def _feed(stream, data):
    """Writes the request and closes the filter's input; a filter that stops
    reading early says why on its other streams."""
    view = memoryview(data)
    try:
        while view:
            written = stream.write(view)
            view = view[written:]
    except OSError:
        pass
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _end_filter(process):
    """Kills the filter and, in its own group, every process it started; then reaps it.

    Called only before the filter is reaped, so its group id is still its own.
    """
    try:
        if _OWN_GROUP:
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    except OSError:
        pass  # already gone
    process.wait()


def _run_filter(path, data, max_stdout_bytes, timeout):
    """Runs the filter on the request; returns (exit status, stdout, stderr).

    Standard output is kept up to max_stdout_bytes and standard error's last
    _MAX_STDERR_BYTES, so a runaway filter cannot exhaust memory. Past the time
    limit or the cap, the filter's whole process group is killed.
    """
    deadline = None if timeout is None else time.monotonic() + timeout

    def time_left():
        return None if deadline is None else max(0.0, deadline - time.monotonic())

    try:
        process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, bufsize=0, close_fds=True,
                                   start_new_session=_OWN_GROUP)
    except OSError as error:
        raise LodError(f"cannot run {path}: {error.strerror or error}") from None
    out = _Drain(process.stdout, max_stdout_bytes, keep_last=False)
    err = _Drain(process.stderr, _MAX_STDERR_BYTES, keep_last=True)
    feeder = threading.Thread(target=_feed, args=(process.stdin, data), daemon=True)
    reaped, over_limit = False, False
    try:
        for thread in (out, err, feeder):
            thread.start()
        out.join(time_left())
        over_limit = out.over_limit
        if not over_limit:
            err.join(time_left())
            if not out.is_alive() and not err.is_alive():
                try:
                    process.wait(time_left())
                    reaped = True
                except subprocess.TimeoutExpired:
                    pass
    finally:
        if not reaped:  # past the time limit or the cap, or interrupted while waiting
            _end_filter(process)
        # The group's end closes the pipes, unless a process that left the group
        # holds them: then its threads are left to end with it.
        grace_ends = time.monotonic() + _PIPE_CLOSE_GRACE_SECONDS
        for thread, stream in ((out, process.stdout), (err, process.stderr), (feeder, None)):
            if thread.ident is not None:
                thread.join(max(0.0, grace_ends - time.monotonic()))
            if stream is not None and not thread.is_alive():
                stream.close()
    if over_limit:
        raise LodError(f"{path} wrote more than the {max_stdout_bytes:,} bytes its response can hold "
                       "and was stopped")
    if not reaped:
        raise LodTimeoutError(f"{path} did not answer within {timeout} s and was stopped")
    return process.returncode, bytes(out.data), bytes(err.data)
