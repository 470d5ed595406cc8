import array
import math
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import PACKAGE_DIR, load_client
from meshes import flat, wavy_grid

GRID = wavy_grid(24, 20)  # 480 vertices, 874 triangles


def as_input(client, rows):
    """The same table as a numpy user (an array) or a standard-library user (lists) passes it."""
    if client._client._np is not None:
        return np.array(rows)
    return [tuple(row) for row in rows]


def cpp_request(encoder_path, positions, indices, attributes, weights, target_index_count, options, target_error,
                locks=None):
    """The C++ codec's bytes for the same values, given to it as text; with
    locks, the extended request's."""
    numbers = [len(positions), 3 * len(indices), len(weights), target_index_count, options, repr(float(target_error))]
    numbers += [repr(float(v)) for v in flat(positions) + flat(attributes) + list(weights)]
    numbers += [str(i) for i in flat(indices)]
    numbers += [str(flag) for flag in locks or []]
    done = subprocess.run([encoder_path], input=" ".join(map(str, numbers)).encode(), capture_output=True, check=True)
    return done.stdout


def run_filter(filter_path, request):
    done = subprocess.run([filter_path], input=request, capture_output=True)
    assert done.returncode == 0, done.stderr
    count, = struct.unpack_from("<I", done.stdout, 12)
    error_bits, = struct.unpack_from("<I", done.stdout, 16)
    return list(struct.unpack_from(f"<{count}I", done.stdout, 20)), error_bits


def write_script(folder, name, body):
    path = folder / name
    path.write_text(f"#!{sys.executable}\n" + body)
    path.chmod(0o755)
    return str(path)


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", float(value)))[0]


# --- The bytes and the results are the C++ codec's ---------------------------

# (attribute columns or None, weights, keyword arguments, the target the C++ caller computes)
REQUESTS = [
    ("positions alone", None, None, dict(ratio=0.5), 3 * 437),
    ("positions alone, by triangles", None, None, dict(target_triangles=437), 3 * 437),
    ("normals and UVs", slice(0, 5), [0.5, 0.5, 0.5, 1.0, 1.0],
     dict(target_index_count=300, target_error=0.01, lock_border=True), 300),
    ("UVs, regularized", slice(3, 5), [2.0, 0.0], dict(ratio=0.25, regularize=True, lock_border=True), 3 * 219),
    ("no error budget", slice(0, 3), [1.0, 1.0, 1.0], dict(ratio=0.1, target_error=0.0), 3 * 87),
]


@pytest.mark.parametrize("name, columns, weights, settings, target", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_request_bytes_and_results_equal_the_cpp_path(client, encoder_path, filter_path, name, columns, weights,
                                                      settings, target):
    positions, triangles, all_attributes = GRID
    attributes = [row[columns] for row in all_attributes] if columns else None

    ours = client.encode_request(as_input(client, positions), as_input(client, triangles),
                                 as_input(client, attributes) if attributes else None, weights, **settings)
    options = (1 if settings.get("lock_border") else 0) | (0x40 if settings.get("regularize") else 0)
    theirs = cpp_request(encoder_path, positions, triangles,
                         attributes if attributes else [(0.0,)] * len(positions), weights or [1.0],
                         target, options, settings.get("target_error", 1.0))
    assert ours == theirs

    indices, error = client.simplify(as_input(client, positions), flat(triangles),
                                     as_input(client, attributes) if attributes else None, weights,
                                     filter=filter_path, **settings)
    expected_indices, expected_error_bits = run_filter(filter_path, theirs)
    assert list(indices) == expected_indices
    assert f32_bits(error) == expected_error_bits


def test_odd_values_encode_like_cpp(client, encoder_path):
    # Negative zero, values that round when narrowed, the largest float and a
    # subnormal: the narrowing must be the C++ cast's, bit for bit.
    positions = [(-0.0, 0.1, 3.4028234663852886e38), (1e-40, -2.5, 1.0000000596046448), (7.0, 1 / 3, -1e-7)]
    attributes = [(0.1,), (0.2,), (-0.0,)]
    ours = client.encode_request(as_input(client, positions), array.array("I", [0, 1, 2]),
                                 as_input(client, attributes), [1e-3], target_index_count=3, target_error=-0.0)
    theirs = cpp_request(encoder_path, positions, [(0, 1, 2)], attributes, [1e-3], 3, 0, -0.0)
    assert ours == theirs


def test_results_come_back_as_numpy_or_standard_arrays(client, filter_path):
    positions, triangles, _ = GRID
    rows = client.simplify(as_input(client, positions), as_input(client, triangles), ratio=0.5, filter=filter_path)
    flat_result = client.simplify(as_input(client, positions), flat(triangles), ratio=0.5, filter=filter_path)
    assert isinstance(rows, tuple) and rows.indices is rows[0]
    if client._client._np is not None:
        assert rows.indices.dtype == np.uint32 and rows.indices.shape[1:] == (3,)
        assert flat_result.indices.ndim == 1
        assert isinstance(rows.error, np.float32)
        assert np.array_equal(rows.indices.reshape(-1), flat_result.indices)
    else:
        assert isinstance(rows.indices, client.TriangleRows) and rows.indices.flat.itemsize == 4
        assert isinstance(flat_result.indices, array.array) and flat_result.indices.itemsize == 4
        assert isinstance(rows.error, float)
        assert rows.indices.flat == flat_result.indices
    assert 0 <= float(rows.error) <= 1


def test_rows_have_the_same_shape_with_and_without_numpy(filter_path):
    """What a caller indexes: len() is triangles, [k] one triangle, shape (n, 3), the same values."""
    import qova_lod
    from conftest import _STDLIB_CLIENT

    positions, triangles, _ = GRID
    with_numpy = qova_lod.simplify(positions, triangles, ratio=0.5, filter=filter_path).indices
    without = _STDLIB_CLIENT.simplify(positions, triangles, ratio=0.5, filter=filter_path).indices
    assert len(with_numpy) == len(without) == 437
    assert tuple(with_numpy.shape) == without.shape == (437, 3)
    assert [tuple(int(v) for v in row) for row in with_numpy] == list(without)
    for k in (0, 5, -1):
        assert tuple(int(v) for v in with_numpy[k]) == without[k]
        assert len(without[k]) == 3
    assert [tuple(row) for row in with_numpy[2:9:3].tolist()] == list(without[2:9:3])
    assert without == with_numpy.tolist() and without.tolist() == with_numpy.tolist()
    with pytest.raises(IndexError):
        without[437]
    # A level goes back in as the next call's triangles.
    again = _STDLIB_CLIENT.simplify(positions, without, ratio=0.5, filter=filter_path).indices
    assert isinstance(again, _STDLIB_CLIENT.TriangleRows) and 0 < len(again) < 437


# --- Arguments are checked before the filter runs ----------------------------

NAN = float("nan")


def bad_arguments():
    positions, triangles, attributes = GRID
    base = dict(positions=positions, indices=triangles, attributes=[row[3:5] for row in attributes],
                weights=[1.0, 1.0], ratio=0.5)

    def case(name, expected_start, **changes):
        arguments = dict(base)
        arguments.update(changes)
        return pytest.param(arguments, expected_start, id=name)

    nan_row = [list(r) for r in positions]
    nan_row[7][1] = NAN
    huge = [list(r) for r in positions]
    huge[9][2] = 1e39  # finite as a double, infinite as a float
    nan_attribute = [list(r[3:5]) for r in attributes]
    nan_attribute[4][0] = NAN
    return [
        case("two vertices", "positions: 2 vertices", positions=positions[:2], indices=[(0, 1, 1)], attributes=None,
             weights=None),
        case("four columns", "positions:", positions=[tuple(r) + (0.0,) for r in positions]),
        case("not numbers", "positions:", positions=[("a", "b", "c")] * 3),
        case("flat positions not a whole row", "positions: holds 1439 values", positions=flat(positions)[:-1]),
        case("NaN position", "positions: vertex 7 is not finite", positions=nan_row),
        case("position beyond float range", "positions: vertex 9 is not finite", positions=huge),
        case("indices not triangles", "indices: 2621 indices is not a whole number", indices=flat(triangles)[:-1]),
        case("no indices", "indices: 0 indices", indices=[]),
        case("index too large", "indices: index 480 is not below the vertex count 480",
             indices=triangles[:-1] + [(0, 1, 480)]),
        case("negative index", "indices: index -1 is negative", indices=[(-1, 1, 2)] + triangles[1:]),
        case("float indices", "indices:", indices=[(0.0, 1.0, 2.0)]),
        case("attributes one row short", "attributes:", attributes=[r[3:5] for r in attributes[:-1]]),
        case("33 attributes", "attributes: 33 attributes per vertex", attributes=[(0.0,) * 33] * 480, weights=None),
        case("columns unlike the weights", "attributes:", weights=[1.0, 1.0, 1.0]),
        case("NaN attribute", "attributes: vertex 4 is not finite", attributes=nan_attribute),
        case("weights without attributes", "weights: given without attributes", attributes=None),
        case("negative weight", "weights: must not be negative", weights=[1.0, -0.5]),
        case("no weight above 0", "weights: at least one must be above 0", weights=[0.0, -0.0]),
        case("NaN weight", "weights: weight 1 is not finite", weights=[1.0, NAN]),
        case("ratio 0", "ratio:", ratio=0.0),
        case("ratio above 1", "ratio:", ratio=1.5),
        case("ratio NaN", "ratio:", ratio=NAN),
        case("ratio and target", "ratio, target_index_count, target_triangles: give exactly one",
             target_index_count=30),
        case("ratio and triangles", "ratio, target_index_count, target_triangles: give exactly one",
             target_triangles=10),
        case("both targets", "ratio, target_index_count, target_triangles: give exactly one", ratio=None,
             target_index_count=30, target_triangles=10),
        case("neither ratio nor target", "ratio, target_index_count, target_triangles: give exactly one", ratio=None),
        case("triangles 0", "target_triangles: must be from 1 to the triangle count 874, not 0", ratio=None,
             target_triangles=0),
        case("triangles above the count", "target_triangles: must be from 1 to the triangle count 874, not 875",
             ratio=None, target_triangles=875),
        case("triangles not whole", "target_triangles: must be an integer, not float", ratio=None,
             target_triangles=10.0),
        case("triangles a bool", "target_triangles: must be an integer, not bool", ratio=None,
             target_triangles=True),
        case("target not triangles", "target_index_count:", ratio=None, target_index_count=31),
        case("target above the index count", "target_index_count:", ratio=None, target_index_count=2625),
        case("target 0", "target_index_count:", ratio=None, target_index_count=0),
        case("target error above 1", "target_error:", target_error=1.5),
        case("negative target error", "target_error:", target_error=-0.01),
        case("target error NaN", "target_error:", target_error=NAN),
        case("lock_border not a bool", "lock_border:", lock_border="yes"),
        case("regularize not a bool", "regularize:", regularize=1),
        case("timeout 0", "timeout:", timeout=0),
        case("timeout negative", "timeout:", timeout=-1.0),
    ]


@pytest.mark.parametrize("arguments, expected_start", bad_arguments())
def test_bad_argument_is_named_and_the_filter_never_runs(client, tmp_path, arguments, expected_start):
    marker = tmp_path / "ran"
    spy = write_script(tmp_path, "spy", f"open({str(marker)!r}, 'w').close()\n")
    with pytest.raises(client.LodArgumentError) as raised:
        client.simplify(filter=spy, **arguments)
    assert str(raised.value).startswith(expected_start), str(raised.value)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, client.LodError)
    assert not marker.exists()


def test_wrong_dtypes_and_limits_named(tmp_path):
    # Checks only a numpy user meets: arrays of the wrong kind, the vertex limit.
    import qova_lod
    positions, triangles, _ = GRID
    cases = [
        (dict(positions=np.zeros((480, 3), dtype=complex)), "positions: must hold real numbers, not complex128"),
        (dict(positions=np.zeros((480, 3), dtype=bool)), "positions: must hold real numbers, not bool"),
        (dict(positions=np.zeros((2, 480, 3))), "positions: must be 1- or 2-dimensional"),
        (dict(positions=np.zeros((1_000_001, 3))), "positions: 1,000,001 vertices, the filter takes 3 to 1,000,000"),
        (dict(indices=np.array(triangles, dtype=np.float32)), "indices: must hold integers, not float32"),
        (dict(indices=np.zeros(6_000_003, dtype=np.uint32)), "indices: 6,000,003 indices"),
    ]
    for changes, expected_start in cases:
        arguments = dict(positions=np.array(positions), indices=np.array(triangles), ratio=0.5,
                         filter=str(tmp_path / "never"))
        arguments.update(changes)
        with pytest.raises(qova_lod.LodArgumentError) as raised:
            qova_lod.simplify(**arguments)
        assert str(raised.value).startswith(expected_start), str(raised.value)


def test_filter_argument_must_be_an_executable(client, tmp_path):
    positions, triangles, _ = GRID
    not_executable = tmp_path / "plain"
    not_executable.write_text("")
    for path, expected in [(not_executable, "is not an executable file"), (tmp_path, "is not an executable file"),
                           (tmp_path / "missing", "is not an executable file"), (42, "must be a path")]:
        with pytest.raises(client.LodArgumentError, match="^filter: .*" + expected):
            client.simplify(positions, triangles, ratio=0.5, filter=path)


# --- Failures of the filter --------------------------------------------------


def test_refusal_carries_the_filters_own_line(client, tmp_path, filter_path):
    # A relay that bends the version field on the way, so the real filter refuses.
    relay = write_script(tmp_path, "relay", f"""import subprocess, sys
request = bytearray(sys.stdin.buffer.read())
request[8:12] = (2).to_bytes(4, "little")
done = subprocess.run([{filter_path!r}], input=bytes(request), capture_output=True)
sys.stdout.buffer.write(done.stdout)
sys.stderr.buffer.write(done.stderr)
sys.exit(done.returncode)
""")
    positions, triangles, _ = GRID
    with pytest.raises(client.LodError) as raised:
        client.simplify(positions, triangles, ratio=0.5, filter=relay)
    line = "qova-character-lod: request limits or simplification settings are invalid"
    assert raised.value.filter_line == line
    assert str(raised.value) == line


MALFORMED = [
    ("empty", b"", "0 bytes is shorter than its 20-byte header"),
    ("short header", b"QOVALOD1\x01\x00\x00\x00", "12 bytes is shorter"),
    ("wrong magic", b"QOVALOD2" + struct.pack("<IIf3I", 1, 3, 0.0, 0, 1, 2), "does not start with QOVALOD1"),
    ("wrong version", b"QOVALOD1" + struct.pack("<IIf3I", 2, 3, 0.0, 0, 1, 2), "version 2 is not 1"),
    ("one index missing", b"QOVALOD1" + struct.pack("<IIf2I", 1, 3, 0.0, 0, 1), "does not match its index count 3"),
    ("one byte more", b"QOVALOD1" + struct.pack("<IIf3I", 1, 3, 0.0, 0, 1, 2) + b"\0", "does not match"),
    ("no triangle", b"QOVALOD1" + struct.pack("<IIf", 1, 0, 0.0), "index count 0 is not a multiple of 3"),
    ("not triangles", b"QOVALOD1" + struct.pack("<IIf4I", 1, 4, 0.0, 0, 1, 2, 3), "index count 4"),
    ("index past the vertices", b"QOVALOD1" + struct.pack("<IIf3I", 1, 3, 0.0, 0, 1, 4), "index 4 is not below"),
    ("NaN error", b"QOVALOD1" + struct.pack("<IIf3I", 1, 3, NAN, 0, 1, 2), "error nan"),
    ("negative error", b"QOVALOD1" + struct.pack("<IIf3I", 1, 3, -0.5, 0, 1, 2), "error -0.5"),
    ("infinite error", b"QOVALOD1" + struct.pack("<IIf3I", 1, 3, math.inf, 0, 1, 2), "error inf"),
]


@pytest.mark.parametrize("response, expected", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_response_is_refused(client, tmp_path, response, expected):
    liar = write_script(tmp_path, "liar", f"""import sys
sys.stdin.buffer.read()
sys.stdout.buffer.write({response!r})
""")
    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    with pytest.raises(client.LodError) as raised:
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, filter=liar)
    assert str(raised.value).startswith("the filter's response is malformed: ")
    assert expected in str(raised.value)
    assert raised.value.filter_line is None


def test_response_length_is_bounded_by_the_request(client, tmp_path):
    # Six indices asked: the longest answer is all six, 44 bytes; more is never read.
    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    whole = b"QOVALOD1" + struct.pack("<IIf6I", 1, 6, 0.25, 0, 1, 2, 0, 2, 3)
    liar = write_script(tmp_path, "liar", f"""import sys
sys.stdin.buffer.read()
sys.stdout.buffer.write({whole!r})
""")
    indices, error = client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, filter=liar)
    assert np.ravel(indices).tolist() == [0, 1, 2, 0, 2, 3] and error == 0.25

    nine = b"QOVALOD1" + struct.pack("<IIf9I", 1, 9, 0.0, *range(9))
    with pytest.raises(client.LodError, match="index count 9 is not a multiple of 3 from 3 to 6"):
        client.decode_response(nine, 9, 6)


@pytest.mark.parametrize("body, expected", [
    ("import sys; sys.stdin.buffer.read(); sys.stderr.write('out of luck\\n'); sys.exit(1)",
     "ended with status 1: out of luck"),
    ("import sys; sys.stdin.buffer.read(); sys.stderr.write('noise\\n' * 300000 + 'the last words\\n'); sys.exit(1)",
     "ended with status 1: the last words$"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", "was ended by signal 9"),
    ("import sys; sys.stdin.buffer.read(); sys.exit(2)", "failed with status 2 and no message"),
], ids=["status 1", "long stderr, then status 1", "killed", "status 2 without a line"])
def test_abnormal_ends_are_errors(client, tmp_path, body, expected):
    program = write_script(tmp_path, "odd", body + "\n")
    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    with pytest.raises(client.LodError, match=expected) as raised:
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, filter=program)
    assert raised.value.filter_line is None


def test_the_filter_itself_refuses_a_mesh_it_would_leave_no_triangle_of(client, filter_path):
    # A thin six-triangle pole: two triangles at 50%, none at 25%.
    pole = [(x, y, z) for y in (0.0, 5.0) for x, z in ((3.0, 0.0), (3.1, 0.0), (3.05, 0.08))]
    sides = [t for k in range(3) for t in ((k, (k + 1) % 3, (k + 1) % 3 + 3), (k, (k + 1) % 3 + 3, k + 3))]
    assert len(client.simplify(pole, sides, ratio=0.5, filter=filter_path).indices) == 2
    with pytest.raises(client.LodVanishedError) as raised:
        client.simplify(pole, sides, ratio=0.25, filter=filter_path)
    assert raised.value.filter_line == "qova-character-lod: simplifier returned an invalid bounded result"


def test_a_mesh_that_would_vanish_is_its_own_error(client, tmp_path):
    # The filter's line for a result below one triangle, with its status.
    body = ("import sys; sys.stdin.buffer.read(); "
            "sys.stderr.write('qova-character-lod: simplifier returned an invalid bounded result\\n'); sys.exit(2)")
    program = write_script(tmp_path, "vanishing", body + "\n")
    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    with pytest.raises(client.LodVanishedError, match="no triangle would be left") as raised:
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, filter=program)
    assert isinstance(raised.value, client.LodError)
    assert raised.value.filter_line == "qova-character-lod: simplifier returned an invalid bounded result"
    # Any other refusal stays a plain LodError.
    other = write_script(tmp_path, "refusing", body.replace("invalid bounded result", "other trouble") + "\n")
    with pytest.raises(client.LodError) as raised:
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, filter=other)
    assert not isinstance(raised.value, client.LodVanishedError)


def test_timeout_stops_the_filter(client, tmp_path):
    pid_file = tmp_path / "pid"
    sleeper = tmp_path / "sleeper"
    sleeper.write_text(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 60\n")
    sleeper.chmod(0o755)
    positions, triangles, _ = GRID
    with pytest.raises(client.LodTimeoutError, match="did not answer within 0.5 s") as raised:
        client.simplify(positions, triangles, ratio=0.5, timeout=0.5, filter=str(sleeper))
    assert isinstance(raised.value, client.LodError) and isinstance(raised.value, TimeoutError)
    with pytest.raises(ProcessLookupError):  # killed and reaped, not left running
        os.kill(int(pid_file.read_text()), 0)


def process_state(pid):
    """A process's state letter, or None once it is gone. An orphan killed here
    may stay a zombie ("Z") when PID 1 does not reap: ended all the same."""
    try:
        os.kill(pid, 0)
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (ProcessLookupError, FileNotFoundError):
        return None


def live_members(group):
    """The processes of a process group that are still running."""
    members = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def group_ended_soon(group):
    """Whether a process group has no running member within a few seconds: a
    member killed on a loaded machine may still be on its way out."""
    for _ in range(100):
        if not live_members(group):
            return True
        time.sleep(0.05)
    return False


def ended_soon(pid):
    """Whether the process ends within a few seconds of a SIGKILL sent to it."""
    for _ in range(100):
        if process_state(pid) in (None, "Z"):
            return True
        time.sleep(0.05)
    return False


# Each starts a sleeper in the background, holding the filter's pipes as a
# stray helper would, then misbehaves. (shell body, error class, timeout, message)
RUNAWAYS = [
    ("endless stdout", "exec yes", "LodError", 30,
     r"wrote more than the 10,508 bytes its response can hold and was stopped"),
    ("one byte too many, then exit 0", "head -c 10509 /dev/zero; exit 0", "LodError", 30,
     r"wrote more than the 10,508 bytes"),
    ("endless stderr", "exec yes >&2", "LodTimeoutError", 0.5, r"did not answer within 0.5 s and was stopped"),
    ("hangs", "wait", "LodTimeoutError", 0.5, r"did not answer within 0.5 s and was stopped"),
]


@pytest.mark.parametrize("body, error_class, timeout, expected", [r[1:] for r in RUNAWAYS],
                         ids=[r[0] for r in RUNAWAYS])
def test_runaway_filter_is_stopped_with_all_it_started(client, tmp_path, body, error_class, timeout, expected):
    script = tmp_path / "runaway"
    script.write_text(f"#!/bin/sh\necho $$ > {tmp_path / 'pid'}\n"
                      f"sleep 1000 &\necho $! > {tmp_path / 'grandchild'}\n{body}\n")
    script.chmod(0o755)
    positions, triangles, _ = GRID  # 2,622 indices: a response of at most 20 + 4 * 2,622 bytes
    with pytest.raises(client.LodError, match=expected) as raised:
        client.simplify(positions, triangles, ratio=0.5, timeout=timeout, filter=str(script))
    assert type(raised.value) is getattr(client, error_class)
    assert raised.value.filter_line is None
    leader = int((tmp_path / "pid").read_text())
    grandchild = int((tmp_path / "grandchild").read_text())
    assert process_state(leader) is None  # killed and reaped
    assert ended_soon(grandchild), f"the background sleeper {grandchild} is still running"
    assert group_ended_soon(leader), live_members(leader)  # the filter led its own group: nothing of it is left


def test_calls_from_threads_each_get_their_own_result(client, filter_path):
    positions, triangles, attributes = GRID
    jobs = [dict(ratio=r, lock_border=b) for r in (0.6, 0.3, 0.15, 0.05) for b in (False, True)]
    expected = [client.simplify(positions, triangles, attributes, filter=filter_path, **job) for job in jobs]
    got = [None] * (3 * len(jobs))
    failures = []

    def work(slot):
        try:
            got[slot] = client.simplify(positions, triangles, attributes, filter=filter_path, **jobs[slot % len(jobs)])
        except Exception as error:  # reported below, with the slot
            failures.append((slot, error))

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(len(got))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len({len(e.indices) for e in expected}) >= len(jobs) // 2  # the jobs differ in their results
    for slot, result in enumerate(got):
        want = expected[slot % len(jobs)]
        assert list(result.indices.reshape(-1) if hasattr(result.indices, "reshape") else result.indices) == \
            list(want.indices.reshape(-1) if hasattr(want.indices, "reshape") else want.indices)
        assert f32_bits(result.error) == f32_bits(want.error)


# --- Finding the filter ------------------------------------------------------


def qova_lod_module():
    import qova_lod
    return qova_lod


def test_filter_is_found_inside_the_package_then_on_path(tmp_path, filter_path, monkeypatch):
    monkeypatch.delenv("QOVA_FILTER")
    on_path = tmp_path / "bin"
    on_path.mkdir()
    os.symlink(filter_path, on_path / "qova-character-lod")
    monkeypatch.chdir(on_path)

    # A bare name given as filter= is the file in the current folder, not a PATH lookup.
    monkeypatch.setenv("PATH", "/nonexistent")
    positions, triangles, _ = GRID
    assert qova_lod_module().simplify(positions, triangles, ratio=0.5, filter="qova-character-lod").indices.size == 1311

    monkeypatch.setenv("PATH", str(on_path))
    assert load_client("qova_lod_path_check").find_filter() == str(on_path / "qova-character-lod")
    # An empty PATH entry is not taken as the current folder.
    monkeypatch.setenv("PATH", os.pathsep + "/nonexistent")
    assert load_client("qova_lod_empty_path_check").find_filter() is None

    # A copy of the package with the filter inside it, and one with the filter beside it.
    for name, where in [("inside", lambda root: root / "qova_lod"), ("beside", lambda root: root)]:
        root = tmp_path / name
        shutil.copytree(PACKAGE_DIR, root / "qova_lod", ignore=shutil.ignore_patterns("__pycache__"))
        os.symlink(filter_path, where(root) / "qova-character-lod")
        copy = load_client(f"qova_lod_{name}_check", root / "qova_lod")
        assert copy.find_filter() == str(where(root) / "qova-character-lod")
        positions, triangles, _ = GRID
        assert copy.simplify(flat(positions), flat(triangles), ratio=0.5).indices.size == 3 * 437


def test_qova_filter_names_the_filter_first(tmp_path, filter_path, monkeypatch):
    # A filter on PATH that would fail shows QOVA_FILTER wins over it.
    on_path = tmp_path / "bin"
    on_path.mkdir()
    write_script(on_path, "qova-character-lod", "import sys\nsys.exit(3)\n")
    monkeypatch.setenv("PATH", str(on_path))
    monkeypatch.setenv("QOVA_FILTER", filter_path)
    client = load_client("qova_lod_variable_check")
    assert client.find_filter() == os.path.abspath(filter_path)
    positions, triangles, _ = GRID
    assert len(client.simplify(positions, triangles, target_triangles=437).indices) == 437

    monkeypatch.setenv("QOVA_FILTER", str(tmp_path / "missing"))
    assert client.find_filter() is None
    with pytest.raises(client.LodError, match=f"^QOVA_FILTER: {tmp_path / 'missing'} is not an executable file$"):
        client.simplify(positions, triangles, ratio=0.5)


def test_no_filter_anywhere_is_one_clear_error(monkeypatch):
    monkeypatch.delenv("QOVA_FILTER")
    monkeypatch.setenv("PATH", "/nonexistent")
    client = load_client("qova_lod_no_filter_check")
    positions, triangles, _ = GRID
    with pytest.raises(client.LodError) as raised:
        client.simplify(positions, triangles, ratio=0.5)
    # Every way to give the package a filter, on one line.
    message = str(raised.value)
    assert "\n" not in message
    for option in ("cannot find qova-character-lod", "pass filter=PATH", "set QOVA_FILTER=PATH", "cmake --install"):
        assert option in message, message
