"""Request packing, argument checks, the child process and response checks.

The byte layout is the filter's wire format: little-endian, no padding, the
36-byte header, then positions, attributes, attribute weights and indices.
Nothing here keeps state between calls, so calls from several threads at once
each run their own filter.
"""

import array
import math
import numbers
import os
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
from collections import namedtuple

try:
    import numpy as _np
except ImportError:  # the standard library's arrays serve instead
    _np = None

FILTER_NAME = "qova-character-lod"

_MAGIC = b"QOVALOD1"
_VERSION = 1
_HEADER = struct.Struct("<8s6If")
_RESPONSE_HEADER = struct.Struct("<8sIIf")

# Like qova-lod-mesh's --timeout default.
_DEFAULT_TIMEOUT_SECONDS = 600.0
# Standard error is kept for the failure line only: its last part, this much.
_MAX_STDERR_BYTES = 1 << 16
_READ_CHUNK_BYTES = 1 << 16
# After the filter's group is killed, how long its pipes may take to close.
_PIPE_CLOSE_GRACE_SECONDS = 2.0
# In its own process group the filter can be ended with all it started.
_OWN_GROUP = os.name == "posix" and hasattr(os, "killpg")

_OPTION_LOCK_BORDER = 0x01
_OPTION_REGULARIZE = 0x40

# The filter's limits; a request outside them is refused, so refuse it here
# first with a message that names the argument.
_MIN_VERTICES, _MAX_VERTICES = 3, 1_000_000
_MIN_INDICES, _MAX_INDICES = 3, 6_000_000
_MIN_ATTRIBUTES, _MAX_ATTRIBUTES = 1, 32

# array.array's 4-byte unsigned type differs between platforms.
_U32_CODE = "I" if array.array("I").itemsize == 4 else "L"
_BIG_ENDIAN = sys.byteorder == "big"


class LodError(Exception):
    """The one error this client raises.

    filter_line holds the filter's own failure line when it refused the
    request, and is None for every other failure.
    """

    def __init__(self, message, filter_line=None):
        super().__init__(message)
        self.filter_line = filter_line


class LodArgumentError(LodError, ValueError):
    """An argument is unusable; the filter was not run."""


class LodTimeoutError(LodError, TimeoutError):
    """The filter did not answer in time and was killed."""


class LodVanishedError(LodError):
    """The simplifier would leave no triangle of the mesh at this ratio or
    target (the filter refused a result below one triangle). Not a fault of
    the mesh: keep its previous level, or drop it, as the mesh tool does."""


# The filter's line for a result below one triangle.
_VANISHED_LINE = FILTER_NAME + ": simplifier returned an invalid bounded result"

LodResult = namedtuple("LodResult", ["indices", "error"])


def _fail(name, problem):
    raise LodArgumentError(f"{name}: {problem}")


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and not _is_numpy_bool(value)


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool) and not _is_numpy_bool(value)


def _is_numpy_bool(value):
    return _np is not None and isinstance(value, _np.bool_)


def _is_bool(value):
    return isinstance(value, bool) or _is_numpy_bool(value)


# --- Tables of numbers ------------------------------------------------------
#
# positions, attributes and indices come as rows (an (n, k) array or a list of
# k-sequences) or flat (n * k values). Each is turned into one flat array of
# its wire type plus its row count.


def _numpy_table(value, name, columns, integers):
    try:
        table = _np.asarray(value)
    except (ValueError, TypeError) as error:
        _fail(name, f"cannot be read as an array ({error})")
    kinds = "iu" if integers else "iuf"
    if table.size and table.dtype.kind not in kinds:  # an empty list reads as float64: its count decides
        wanted = "integers" if integers else "real numbers"
        _fail(name, f"must hold {wanted}, not {table.dtype}")
    if table.ndim == 2:
        if columns is not None and table.shape[1] != columns:
            _fail(name, f"must have {columns} columns, not {table.shape[1]}")
        columns = table.shape[1]
    elif table.ndim != 1:
        _fail(name, f"must be 1- or 2-dimensional, not {table.ndim}-dimensional")
    return table.reshape(-1), columns, table.ndim == 2


def _python_table(value, name, columns, integers):
    check = _is_integer if integers else _is_real
    wanted = "integers" if integers else "real numbers"
    if isinstance(value, array.array):
        if integers and value.typecode in "fd":
            _fail(name, "must hold integers, not floats")
        if value.typecode in "uw":
            _fail(name, f"must hold {wanted}, not characters")
        return value, columns, False
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(value, "__len__"):
        _fail(name, f"must be a sequence of {wanted}, not {type(value).__name__}")
    if len(value) == 0 or check(value[0]):
        for k, item in enumerate(value):
            if not check(item):
                _fail(name, f"item {k} is not one of the {wanted} (got {type(item).__name__})")
        return value, columns, False
    flat = []
    for row_number, row in enumerate(value):
        if isinstance(row, (str, bytes, bytearray)) or not hasattr(row, "__len__"):
            _fail(name, f"row {row_number} is not a sequence")
        if columns is None:
            columns = len(row)
        if len(row) != columns:
            _fail(name, f"row {row_number} has {len(row)} values, not {columns}")
        for item in row:
            if not check(item):
                _fail(name, f"row {row_number} holds a value that is not one of the {wanted}")
        flat.extend(row)
    return flat, columns, True


def _table(value, name, columns=None, integers=False):
    """Returns (flat values, columns or None, whether it came as rows)."""
    if value is None:
        _fail(name, "is required")
    if _np is not None:
        return _numpy_table(value, name, columns, integers)
    return _python_table(value, name, columns, integers)


def _rows(flat, columns, name):
    count = len(flat)
    if columns is None or columns == 0 or count % columns != 0:
        _fail(name, f"holds {count} values, not a whole number of rows of {columns}")
    return count // columns


def _as_f32(flat, name, columns, unit="vertex"):
    """The values as little-endian 32-bit floats, each checked to be finite."""
    if _np is not None:
        with _np.errstate(over="ignore", invalid="ignore"):
            values = _np.asarray(flat).astype("<f4")
        bad = _np.flatnonzero(~_np.isfinite(values))
        if bad.size:
            _fail(name, f"{unit} {int(bad[0]) // columns} is not finite (as 32-bit floats)")
        return values
    values = array.array("f", flat)  # out-of-range doubles become infinities, caught below
    for k, number in enumerate(values):
        if not math.isfinite(number):
            _fail(name, f"{unit} {k // columns} is not finite (as 32-bit floats)")
    if _BIG_ENDIAN:
        values.byteswap()
    return values


def _as_u32_indices(flat, vertex_count):
    if _np is not None:
        values = _np.asarray(flat)
        if values.size:
            low, high = int(values.min()), int(values.max())
            if low < 0:
                _fail("indices", f"index {low} is negative")
            if high >= vertex_count:
                _fail("indices", f"index {high} is not below the vertex count {vertex_count}")
        return values.astype("<u4")
    for index in flat:
        if index < 0:
            _fail("indices", f"index {index} is negative")
        if index >= vertex_count:
            _fail("indices", f"index {index} is not below the vertex count {vertex_count}")
    values = array.array(_U32_CODE, flat)
    if _BIG_ENDIAN:
        values.byteswap()
    return values


# --- The request ------------------------------------------------------------

_Request = namedtuple("_Request", ["data", "vertex_count", "index_count", "indices_as_rows"])


def _check_limit(name, what, count, low, high):
    if not low <= count <= high:
        _fail(name, f"{count:,} {what}, the filter takes {low:,} to {high:,}")


def _target_index_count(ratio, target_index_count, index_count):
    if (ratio is None) == (target_index_count is None):
        raise LodArgumentError("ratio, target_index_count: give exactly one of them")
    triangles = index_count // 3
    if ratio is not None:
        if not _is_real(ratio) or not math.isfinite(ratio) or not 0 < ratio <= 1:
            _fail("ratio", f"must be a number above 0 and at most 1, not {ratio!r}")
        # Rounded half away from zero, at least one triangle: what qova-lod-mesh asks for.
        kept = min(triangles, max(1, math.floor(float(ratio) * triangles + 0.5)))
        return kept * 3
    if not _is_integer(target_index_count):
        _fail("target_index_count", f"must be an integer, not {type(target_index_count).__name__}")
    target = int(target_index_count)
    if target % 3 != 0 or not 3 <= target <= index_count:
        _fail("target_index_count", f"must be a multiple of 3 from 3 to the index count {index_count}, not {target}")
    return target


def _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
             lock_border, regularize):
    flat_positions, _, _ = _table(positions, "positions", columns=3)
    vertex_count = _rows(flat_positions, 3, "positions")
    _check_limit("positions", "vertices", vertex_count, _MIN_VERTICES, _MAX_VERTICES)

    flat_indices, _, indices_as_rows = _table(indices, "indices", columns=3, integers=True)
    index_count = len(flat_indices)
    _check_limit("indices", "indices", index_count, _MIN_INDICES, _MAX_INDICES)
    if index_count % 3 != 0:
        _fail("indices", f"{index_count} indices is not a whole number of triangles")

    if attributes is None:
        if weights is not None:
            _fail("weights", "given without attributes")
        # One constant attribute with weight 1: positions alone decide.
        attribute_count = 1
        flat_attributes = [0.0] * vertex_count
        flat_weights = [1.0]
    else:
        weight_count = None
        if weights is not None:
            flat_weights, _, _ = _table(weights, "weights")
            weight_count = len(flat_weights)
        flat_attributes, columns, as_rows = _table(attributes, "attributes", columns=weight_count)
        if not as_rows:  # flat: the weights say how many per vertex, or one each
            columns = weight_count if weight_count is not None else (
                len(flat_attributes) // vertex_count if len(flat_attributes) % vertex_count == 0 else None)
        if columns is None or columns == 0 or len(flat_attributes) != vertex_count * columns:
            _fail("attributes", f"holds {len(flat_attributes)} values, not {vertex_count} rows of "
                  f"{columns if columns else 'some'} (one row per vertex)")
        attribute_count = columns
        _check_limit("attributes", "attributes per vertex", attribute_count, _MIN_ATTRIBUTES, _MAX_ATTRIBUTES)
        if weights is None:
            flat_weights = [1.0] * attribute_count

    target = _target_index_count(ratio, target_index_count, index_count)
    if not _is_real(target_error) or not math.isfinite(target_error) or not 0 <= target_error <= 1:
        _fail("target_error", f"must be a number from 0 to 1, not {target_error!r}")
    if not _is_bool(lock_border):
        _fail("lock_border", f"must be True or False, not {lock_border!r}")
    if not _is_bool(regularize):
        _fail("regularize", f"must be True or False, not {regularize!r}")

    position_values = _as_f32(flat_positions, "positions", 3)
    attribute_values = _as_f32(flat_attributes, "attributes", attribute_count)
    weight_values = _as_f32(flat_weights, "weights", 1, unit="weight")
    if any(w < 0 for w in weight_values):
        _fail("weights", "must not be negative")
    if not any(w > 0 for w in weight_values):
        _fail("weights", "at least one must be above 0")
    index_values = _as_u32_indices(flat_indices, vertex_count)

    options = (_OPTION_LOCK_BORDER if lock_border else 0) | (_OPTION_REGULARIZE if regularize else 0)
    header = _HEADER.pack(_MAGIC, _VERSION, vertex_count, index_count, attribute_count, target, options,
                          float(target_error))
    data = b"".join((header, position_values.tobytes(), attribute_values.tobytes(), weight_values.tobytes(),
                     index_values.tobytes()))
    return _Request(data, vertex_count, index_count, indices_as_rows)


def encode_request(positions, indices, attributes=None, weights=None, *, ratio=None, target_index_count=None,
                   target_error=1.0, lock_border=False, regularize=False):
    """The request bytes simplify() would send, after the same checks."""
    return _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
                    lock_border, regularize).data


# --- The response -----------------------------------------------------------


def decode_response(data, vertex_count, index_count):
    """Checks a response against the request it answers; returns (indices, error).

    Raises LodError when the bytes are not a whole, consistent response.
    """
    def malformed(why):
        raise LodError(f"the filter's response is malformed: {why}")

    if len(data) < _RESPONSE_HEADER.size:
        malformed(f"{len(data)} bytes is shorter than its {_RESPONSE_HEADER.size}-byte header")
    magic, version, count, error = _RESPONSE_HEADER.unpack_from(data)
    if magic != _MAGIC:
        malformed("it does not start with QOVALOD1")
    if version != _VERSION:
        malformed(f"version {version} is not {_VERSION}")
    if len(data) != _RESPONSE_HEADER.size + 4 * count:
        malformed(f"{len(data)} bytes does not match its index count {count}")
    if count % 3 != 0 or not 3 <= count <= index_count:
        malformed(f"index count {count} is not a multiple of 3 from 3 to {index_count}")
    if not math.isfinite(error) or error < 0:
        malformed(f"error {error} is not finite and at least 0")
    body = memoryview(data)[_RESPONSE_HEADER.size:]
    if _np is not None:
        result = _np.frombuffer(body, dtype="<u4").astype(_np.uint32)
        high = int(result.max())
        error = _np.float32(error)
    else:
        result = array.array(_U32_CODE)
        result.frombytes(body)
        if _BIG_ENDIAN:
            result.byteswap()
        high = max(result)
    if high >= vertex_count:
        malformed(f"index {high} is not below the vertex count {vertex_count}")
    return result, error


# --- Finding and running the filter -----------------------------------------


def _is_executable_file(path):
    try:
        return stat.S_ISREG(os.stat(path).st_mode) and os.access(path, os.X_OK)
    except OSError:
        return False


def find_filter():
    """The filter inside or beside this package, then on PATH; None when there is none."""
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        candidate = os.path.join(folder, FILTER_NAME)
        if _is_executable_file(candidate):
            return candidate
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder:  # an empty entry would mean the current folder
            continue
        candidate = os.path.join(folder, FILTER_NAME)
        if _is_executable_file(candidate):
            return candidate
    return None


def _filter_path(filter):
    if filter is None:
        path = find_filter()
        if path is None:
            raise LodError(f"cannot find {FILTER_NAME} inside or beside the qova_lod package or on PATH: "
                           "pass filter=PATH")
        return path
    if not isinstance(filter, (str, os.PathLike)):
        _fail("filter", f"must be a path, not {type(filter).__name__}")
    path = os.fspath(filter)
    if not _is_executable_file(path):
        _fail("filter", f"{path} is not an executable file")
    # Absolute, so that a bare name runs the file just checked, not one on PATH.
    return os.path.abspath(path)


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


def simplify(positions, indices, attributes=None, weights=None, *, ratio=None, target_index_count=None,
             target_error=1.0, lock_border=False, regularize=False, timeout=_DEFAULT_TIMEOUT_SECONDS, filter=None):
    """Simplifies a triangle mesh with the filter; returns LodResult(indices, error).

    positions: vertex_count rows of x, y, z (or those values flat).
    indices: triangles, three vertex indices each (rows of 3 or flat).
    attributes: vertex_count rows of 1 to 32 values (normals, UVs...), or None
        for positions alone; weights: one per attribute column (default 1 each).
    ratio: share of triangles to keep, above 0 and at most 1; or
        target_index_count: a multiple of 3 from 3 to the index count.
    target_error: the largest error allowed, 0 to 1, relative to the mesh size.
    lock_border: keep vertices on open borders; regularize: light regularization.
    timeout: seconds to wait for the filter, 600 by default like qova-lod-mesh's
        (None waits as long as it takes). On timeout, and when the filter
        writes more than the longest response the request allows, the filter
        and every process it started are killed.
    filter: path of qova-character-lod (default: inside or beside this
        package, then PATH).

    The indices come back as a numpy uint32 array when numpy is installed
    (rows of 3 if the indices were given as rows), otherwise as a flat
    array.array of unsigned 32-bit integers; the error as a numpy float32 or a
    float. Raises LodArgumentError before running anything when an argument is
    unusable, LodTimeoutError on timeout, LodVanishedError when the simplifier
    would leave no triangle of the mesh, and LodError for every other failure
    (an over-long response among them),
    with the filter's own line in filter_line when it refused the request.
    """
    request = _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
                       lock_border, regularize)
    if timeout is not None and (not _is_real(timeout) or not math.isfinite(timeout) or timeout <= 0):
        _fail("timeout", f"must be a number of seconds above 0, or None, not {timeout!r}")
    path = _filter_path(filter)

    # The longest response this request allows: a header and every index kept.
    max_response_bytes = _RESPONSE_HEADER.size + 4 * request.index_count
    status, output, messages = _run_filter(path, request.data, max_response_bytes, timeout)

    if status == 2:
        line = _last_line(messages)
        if line == _VANISHED_LINE:
            raise LodVanishedError(f"no triangle would be left: {line}", filter_line=line)
        raise LodError(line or f"{path} failed with status 2 and no message", filter_line=line or None)
    if status != 0:
        how = f"was ended by signal {-status}" if status < 0 else f"ended with status {status}"
        line = _last_line(messages)
        raise LodError(f"{path} {how}" + (f": {line}" if line else ""))

    result, error = decode_response(output, request.vertex_count, request.index_count)
    if _np is not None and request.indices_as_rows:
        result = result.reshape(-1, 3)
    return LodResult(result, error)
