"""The filter runs behind the add-on's levels: one child process per level,
each on its own thread, so that Blender can poll them from a timer, show
progress and end them all when the user cancels.

A level that stops more than SHORT_TOLERANCE above its target with no error
budget to blame is sent again, permissive across normal seams with the UV
seams protected, as qova-lod-mesh does. Then, as qova-lod-mesh does for a
skinned part, a level that fails to hold a bone (lod_bones.py) is sent again
in rounds that lock more, each only while it still fails.
"""

import math
import os
import signal
import struct
import subprocess
import threading

import numpy as np

try:
    from . import qova_lod as lod_client
except ImportError:
    import qova_lod as lod_client

# A level this much above its target stopped short.
SHORT_TOLERANCE = 0.02
# What the filter says when nothing of the mesh would be left.
VANISHED_LINE_END = ": simplifier returned an invalid bounded result"
OWN_GROUP = os.name == "posix" and hasattr(os, "killpg")
RESPONSE_HEADER_BYTES = 20
MOVED_HEADER_BYTES = 28
# A moved answer carries per vertex its number and x, y, z, then 4 bytes per attribute.
MOVED_VERTEX_BYTES = 16
# Where a request's header holds its attribute count (poses included).
ATTRIBUTE_COUNT_OFFSET = 20
STDERR_KEPT = 1 << 16


# What a round of bone retries locks for the bones a level failed to hold.
KEEPERS = "keepers"                        # the vertex each weights most
KEEPERS_AND_TRIANGLES = "keepers and triangles"  # and the triangle each weights most, whole
EVERY_KEEPER_TRIANGLES = "every keeper"    # every bone's keeper, and those bones' triangles
BONE_ROUNDS = (KEEPERS, KEEPERS_AND_TRIANGLES, KEEPERS_AND_TRIANGLES, EVERY_KEEPER_TRIANGLES)


class Cancelled(Exception):
    """The batch was cancelled while this level ran."""


class Vanished(Exception):
    """The simplifier would leave no triangle of the mesh."""


class LevelTarget:
    """A level's row: a share of the triangles, or a triangle count."""

    def __init__(self, ratio=None, triangles=None):
        self.ratio, self.triangles = ratio, triangles

    def index_count(self, source_triangles):
        if self.triangles is not None:
            return 3 * max(1, min(self.triangles, source_triangles))
        return 3 * max(1, math.floor(self.ratio * source_triangles + 0.5))

    def __repr__(self):
        return f"{self.triangles:,} triangles" if self.triangles is not None else f"{self.ratio:g}"


class LevelOutcome:
    def __init__(self):
        self.indices = None
        self.error = 0.0
        # With moved vertices: (split vertex numbers, their (m, 3) positions,
        # their (m, A) attributes or None), else None.
        self.moved = None
        self.target_triangles = 0
        self.vanished = False
        self.retried = False
        self.permissive = False    # the answer kept came from the permissive retry
        self.locked = None         # the lock flags of the request whose answer was kept, or None
        self.bones_locked = False  # those include bones' keepers or triangles
        self.failure = None  # the error message, when the level failed

    @property
    def triangles(self):
        return len(self.indices) // 3 if self.indices is not None else 0

    @property
    def short(self):
        return self.indices is not None and not self.vanished and \
            self.triangles > self.target_triangles * (1 + SHORT_TOLERANCE)


class LevelJob:
    """One level of one source, run on a thread: the request, then maybe the
    permissive retry. cancel() ends the child that runs."""

    def __init__(self, source, target, settings, programs):
        self.source, self.target, self.settings = source, target, settings
        self.filter, self.ext_filter = programs
        self.outcome = LevelOutcome()
        self._lock = threading.Lock()
        self._process = None
        self._cancelled = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def done(self):
        return not self._thread.is_alive()

    def wait(self):
        self._thread.join()

    def cancel(self):
        with self._lock:
            self._cancelled = True
            process = self._process
        if process is not None:
            _end(process)

    def _run(self):
        outcome, source = self.outcome, self.source
        index_count = self.target.index_count(source.triangles)
        outcome.target_triangles = index_count // 3
        try:
            answer = self._simplify(index_count, source.vertex_lock, permissive=False)
            outcome.indices, outcome.error, outcome.moved = answer
            outcome.locked = source.vertex_lock
            if self.settings.target_error >= 1.0 and outcome.short:
                self._retry_short(index_count)
            if source.bone_weights is not None:
                self._retry_lost_bones(index_count)
        except Vanished:
            outcome.vanished = True
        except Cancelled:
            outcome.failure = "cancelled"
        except lod_client.LodError as error:
            outcome.failure = str(error)

    def _retry_short(self, index_count):
        """The level asked again, permissive across normal seams with the UV
        seams protected; the answer with fewer triangles is kept."""
        outcome, source = self.outcome, self.source
        flags = _combined(len(source.positions), source.vertex_lock, source.uv_seams)
        try:
            indices, error, moved = self._simplify(index_count, flags, permissive=True)
        except (lod_client.LodError, Vanished):
            return  # the first answer stands
        outcome.retried = True
        if len(indices) < len(outcome.indices):
            outcome.indices, outcome.error, outcome.moved = indices, error, moved
            outcome.permissive, outcome.locked = True, flags

    def _retry_lost_bones(self, index_count):
        """Rounds that lock more, each only while the level still fails to
        hold some bone: the keepers of the bones it lost, then their
        strongest triangles too (twice: holding some bones can cost another
        its hold, which the second round holds as well), then every bone's
        keeper. A retry replaces the answer when it loses fewer bones."""
        outcome, source = self.outcome, self.source
        bones = source.bone_weights
        held = []  # every bone some answer of this level failed to hold
        for locks in BONE_ROUNDS:
            losing = bones.weakly_held(outcome.indices)
            if not losing:
                return
            if self.ext_filter is None:
                raise lod_client.LodError(f"{lod_client.EXT_FILTER_NAME} is needed (a level lost a bone's hold "
                                          "and must lock vertices) and was not found beside the filter")
            held += [bone for bone in losing if bone not in held]
            keepers = range(bones.bone_count) if locks == EVERY_KEEPER_TRIANGLES else held
            vertices = [bones.keeper_vertices(list(keepers))]
            if locks != KEEPERS:
                vertices.append(bones.triangle_vertices(held))
            bone_flags = bones.lock_flags(np.concatenate(vertices))
            base = (source.vertex_lock, source.uv_seams) if outcome.permissive else (source.vertex_lock,)
            flags = _combined(len(source.positions), bone_flags, *base)
            try:
                indices, error, moved = self._simplify(index_count, flags, permissive=outcome.permissive)
            except (lod_client.LodError, Vanished):
                continue  # a retry that failed leaves the answer it had, which was sound
            # What the retry lost is held in a later round, kept or not.
            held += [bone for bone in bones.weakly_held(indices) if bone not in held]
            if bones.losses(indices) < bones.losses(outcome.indices):
                outcome.indices, outcome.error, outcome.moved = indices, error, moved
                outcome.locked, outcome.bones_locked = flags, True

    def _simplify(self, index_count, vertex_lock, permissive):
        source, settings = self.source, self.settings
        data = lod_client.encode_request(
            source.positions, source.indices, source.attributes, source.weights,
            target_index_count=index_count, target_error=settings.target_error,
            lock_border=settings.lock_border, regularize=settings.regularize, poses=source.poses or None,
            vertex_lock=vertex_lock, permissive=permissive, move_vertices=settings.move_vertices)
        extended = vertex_lock is not None or permissive or settings.move_vertices
        program = self.ext_filter if extended else self.filter
        if program is None:
            raise lod_client.LodError(f"{lod_client.EXT_FILTER_NAME} is needed (locked vertices or a permissive "
                                      "retry) and was not found beside the filter")
        index_total = len(source.indices) * 3
        attribute_count, = struct.unpack_from("<I", data, ATTRIBUTE_COUNT_OFFSET)
        # The longest answer this request allows: a header and every index
        # kept, and when moved, every vertex those indices can name.
        if settings.move_vertices:
            limit = MOVED_HEADER_BYTES + 4 * index_total + \
                min(len(source.positions), index_total) * (MOVED_VERTEX_BYTES + 4 * attribute_count)
        else:
            limit = RESPONSE_HEADER_BYTES + 4 * index_total
        status, output, messages = self._run_child(program, data, limit)
        if len(output) > limit:
            raise lod_client.LodError(f"{program} wrote more than the {limit:,} bytes its answer can hold")
        if status == 2:
            line = _last_line(messages)
            if line.endswith(VANISHED_LINE_END):
                raise Vanished()
            raise lod_client.LodError(line or f"{program} failed with status 2 and no message")
        if status != 0:
            how = f"was ended by signal {-status}" if status < 0 else f"ended with status {status}"
            line = _last_line(messages)
            raise lod_client.LodError(f"{program} {how}" + (f": {line}" if line else ""))
        if not settings.move_vertices:
            indices, error = lod_client.decode_response(output, len(source.positions), index_total)
            return np.asarray(indices, dtype=np.uint32), float(error), None
        indices, error, vertices, positions, attributes = lod_client.decode_moved_response(
            output, len(source.positions), index_total, attribute_count)
        own = source.attributes.shape[1] if source.attributes is not None else 0  # poses and filler left out
        attributes = np.asarray(attributes, dtype=np.float32).reshape(-1, attribute_count)[:, :own] if own else None
        moved = (np.asarray(vertices, dtype=np.int64), np.asarray(positions, dtype=np.float32).reshape(-1, 3),
                 attributes)
        return np.asarray(indices, dtype=np.uint32), float(error), moved

    def _run_child(self, program, data, limit):
        with self._lock:
            if self._cancelled:
                raise Cancelled()
            try:
                process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, close_fds=True, start_new_session=OWN_GROUP)
            except OSError as error:
                raise lod_client.LodError(f"cannot run {program}: {error.strerror or error}") from None
            self._process = process
        feeder = threading.Thread(target=_feed, args=(process.stdin, data), daemon=True)
        errors = bytearray()
        drain = threading.Thread(target=_keep_tail, args=(process.stderr, errors), daemon=True)
        feeder.start()
        drain.start()
        output = process.stdout.read(limit + 1)  # one byte past the limit shows it was passed
        if len(output) > limit:
            _end(process)
        process.stdout.close()
        process.wait()
        drain.join()
        messages = bytes(errors)
        with self._lock:
            self._process = None
            if self._cancelled:
                raise Cancelled()
        return process.returncode, output, messages


def _combined(count, *flags):
    """The lock bytes of several sources together, or None when none has any."""
    present = [f for f in flags if f is not None]
    if not present:
        return None
    combined = np.zeros(count, dtype=np.uint8)
    for extra in present:
        combined |= extra
    return combined


def _feed(stream, data):
    try:
        stream.write(data)
    except OSError:
        pass  # the child stopped reading: its status and message say why
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _keep_tail(stream, kept):
    """Reads the child's messages to the end, keeping the last STDERR_KEPT bytes."""
    while True:
        piece = stream.read(1 << 16)
        if not piece:
            break
        kept += piece
        if len(kept) > 2 * STDERR_KEPT:
            del kept[:-STDERR_KEPT]
    del kept[:-STDERR_KEPT]
    stream.close()


def _last_line(text):
    lines = text.decode("utf-8", "replace").strip().splitlines()
    return lines[-1].strip() if lines else ""


def _end(process):
    try:
        if OWN_GROUP:
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    except OSError:
        pass  # already gone


class LevelBatch:
    """Every level of every source, a few children at a time."""

    def __init__(self, sources, targets, settings, programs, workers=None):
        self.jobs = [LevelJob(source, target, settings, programs) for source in sources for target in targets]
        self.workers = max(1, workers or os.cpu_count() or 1)
        self._next = 0
        self.cancelled = False

    def poll(self):
        """Starts jobs as slots free up; True once every job has ended."""
        running = sum(1 for job in self.jobs[:self._next] if not job.done())
        while self._next < len(self.jobs) and running < self.workers and not self.cancelled:
            self.jobs[self._next].start()
            self._next += 1
            running += 1
        return self.cancelled or (self._next == len(self.jobs) and all(job.done() for job in self.jobs))

    def progress(self):
        """Share of the jobs ended, 0 to 1."""
        if not self.jobs:
            return 1.0
        return sum(1 for job in self.jobs[:self._next] if job.done()) / len(self.jobs)

    def run(self):
        """Every job, waiting for each."""
        while not self.poll():
            for job in self.jobs[:self._next]:
                if not job.done():
                    job.wait()
                    break

    def cancel(self):
        self.cancelled = True
        for job in self.jobs[:self._next]:
            job.cancel()
        for job in self.jobs[:self._next]:
            job.wait()

    def outcomes(self, source):
        return [job for job in self.jobs if job.source is source]
