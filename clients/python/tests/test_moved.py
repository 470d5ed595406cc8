"""Moved vertices (move_vertices=True): the request is the C++ codec's with
option 0x100, the real extended program's moved answer is read as it is, and
a bent answer is refused."""

import math
import struct

import numpy as np
import pytest

from meshes import flat
from test_client import GRID, as_input, cpp_request, f32_bits
from test_skinned import lifted, lock_pattern, pose_attributes

ROWS = len(GRID[0])
MOVE = 0x100


def run_ext(ext_filter_path, request):
    import subprocess

    done = subprocess.run([ext_filter_path], input=request, capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def parse_moved(data):
    """The moved response's fields, read here independently of the client."""
    magic, version, count, error_bits, carried, columns = struct.unpack_from("<8sIIIII", data)
    assert (magic, version) == (b"QOVALODV", 1)
    at = 28
    indices = list(struct.unpack_from(f"<{count}I", data, at))
    at += 4 * count
    vertices = list(struct.unpack_from(f"<{carried}I", data, at))
    at += 4 * carried
    positions = list(struct.unpack_from(f"<{3 * carried}I", data, at))  # as bits
    at += 12 * carried
    attributes = list(struct.unpack_from(f"<{columns * carried}I", data, at))
    return indices, error_bits, vertices, positions, attributes, columns


def bits(values):
    return list(np.asarray(values, dtype="<f4").reshape(-1).view("<u4"))


# (name, keyword arguments, options the C++ caller sets, lock bytes, pose attributes, the caller's columns)
MOVED = [
    ("normals and UVs", dict(ratio=0.25), MOVE, None, False, 5),
    ("locks, border, regularized", dict(vertex_lock=lock_pattern(ROWS), lock_border=True, regularize=True,
                                        ratio=0.2), MOVE | 0x41, lock_pattern(ROWS), False, 5),
    ("positions alone", dict(ratio=0.3), MOVE, None, False, 0),
    ("poses beside UVs", dict(poses=[lifted(GRID[0], 0.3)], ratio=0.15), MOVE, None, True, 2),
]


@pytest.mark.parametrize("name, settings, options, locks, with_poses, columns", MOVED, ids=[m[0] for m in MOVED])
def test_moved_request_and_answer_are_the_cpp_paths(client, encoder_path, filter_path, ext_filter_path, name,
                                                    settings, options, locks, with_poses, columns):
    positions, triangles, all_attributes = GRID
    attributes = [row[:columns] if not with_poses else row[3:5] for row in all_attributes] if columns else None
    weights = [1.0] * columns if columns else None
    settings = dict(settings)
    if "vertex_lock" in settings and client._client._np is not None:
        settings["vertex_lock"] = np.array(settings["vertex_lock"])
    cpp_attributes, cpp_weights = (attributes, weights) if columns else ([(0.0,)] * ROWS, [1.0])
    if with_poses:
        cpp_attributes = np.hstack([np.array(attributes, dtype=np.float32),
                                    pose_attributes(positions, settings["poses"])]).tolist()
        cpp_weights = weights + [3.0] * 3  # the default pose weight
        settings["poses"] = [as_input(client, pose) for pose in settings["poses"]]
    target = 3 * math.floor(settings["ratio"] * len(triangles) + 0.5)

    given = (as_input(client, positions), as_input(client, triangles), as_input(client, attributes) if columns
             else None, weights)
    ours = client.encode_request(*given, move_vertices=True, **settings)
    theirs = cpp_request(encoder_path, positions, triangles, cpp_attributes, cpp_weights, target, options, 1.0,
                         locks or [0] * ROWS)
    assert ours[:8] == b"QOVALODX"
    assert ours == theirs

    result = client.simplify(*given, filter=filter_path, move_vertices=True, **settings)
    indices, error_bits, vertices, moved_bits, attribute_bits, sent = parse_moved(run_ext(ext_filter_path, theirs))
    assert list(np.asarray(result.indices).reshape(-1)) == indices
    assert f32_bits(result.error) == error_bits
    moved = result.moved
    assert list(moved.vertices) == vertices == sorted(set(indices))
    assert bits(moved.positions) == moved_bits
    if columns:
        own = np.array(attribute_bits, dtype=np.uint32).reshape(len(vertices), sent)[:, :columns]
        assert bits(moved.attributes) == list(own.reshape(-1))
        if client._client._np is not None:
            assert moved.positions.shape == (len(vertices), 3) and moved.attributes.shape == (len(vertices), columns)
    else:
        assert moved.attributes is None  # the filler column is the client's own, not the caller's
    # Locked vertices stay where they were; otherwise some kept vertex really moved.
    original = np.array(bits(np.array(positions)[vertices])).reshape(-1, 3)
    carried = np.array(moved_bits).reshape(-1, 3)
    if locks:
        pinned = [k for k, v in enumerate(vertices) if locks[v] & 1]
        assert pinned and (carried[pinned] == original[pinned]).all()
    else:
        assert (carried != original).any()
    assert given[0] is not None and list(map(tuple, np.asarray(given[0]).tolist())) == positions


def test_exact_is_the_default(client, filter_path):
    positions, triangles, _ = GRID
    plain = client.encode_request(as_input(client, positions), as_input(client, triangles), ratio=0.25)
    assert plain[:8] == b"QOVALOD1"
    result = client.simplify(as_input(client, positions), as_input(client, triangles), ratio=0.25,
                             filter=filter_path)
    indices, error = result  # still two items
    assert result.moved is None and len(indices) == 219 and error == result.error


def moved_answer(vertex_count=4):
    """A whole moved answer for the square below: two triangles over four
    vertices, one attribute each; the pieces so that tests can bend them."""
    return dict(count=6, error=0.125, carried=4, columns=1, indices=[0, 1, 2, 0, 2, 3], vertices=[0, 1, 2, 3],
                positions=[0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0], attributes=[0.5] * 4,
                magic=b"QOVALODV", version=1, tail=b"")


def pack(answer):
    a = answer
    return (struct.pack("<8sIIfII", a["magic"], a["version"], a["count"], a["error"], a["carried"], a["columns"]) +
            struct.pack(f"<{len(a['indices'])}I", *a["indices"]) +
            struct.pack(f"<{len(a['vertices'])}I", *a["vertices"]) +
            struct.pack(f"<{len(a['positions'])}f", *a["positions"]) +
            struct.pack(f"<{len(a['attributes'])}f", *a["attributes"]) + a["tail"])


def bent(**changes):
    answer = moved_answer()
    answer.update(changes)
    return pack(answer)


NAN = float("nan")
BENT = [
    ("empty", b"", "0 bytes is shorter than its 28-byte header"),
    ("the plain magic", bent(magic=b"QOVALOD1"), "does not start with QOVALODV"),
    ("another version", bent(version=2), "version 2 is not 1"),
    ("truncated", pack(moved_answer())[:-3], "does not match its 6 indices and 4 vertices"),
    ("one byte more", bent(tail=b"\0"), "does not match"),
    ("another attribute count", bent(columns=2, attributes=[0.5] * 8), "attribute count 2 is not the request's 1"),
    ("no triangle", bent(count=0, indices=[], carried=0, vertices=[], positions=[], attributes=[]), "index count 0"),
    ("more vertices than asked", bent(carried=5, vertices=[0, 1, 2, 3, 4], positions=[0.0] * 15,
                                      attributes=[0.0] * 5), "carries 5 vertices, the request has 4"),
    ("an index past the vertices", bent(indices=[0, 1, 2, 0, 2, 4]), "index 4 is not below the vertex count 4"),
    ("NaN error", bent(error=NAN), "error nan"),
    ("a NaN position", bent(positions=[0.0] * 7 + [NAN] + [0.0] * 4), "the position of its vertex 2 is not finite"),
    ("an infinite attribute", bent(attributes=[0.5, 0.5, 0.5, math.inf]), "the attributes of its vertex 3"),
    ("a missing vertex", bent(carried=3, vertices=[0, 1, 2], positions=[0.0] * 9, attributes=[0.5] * 3),
     "leaves out vertex 3"),
    ("an extra vertex", bent(indices=[0, 1, 2, 0, 2, 1]), "carries vertex 3, which its indices do not use"),
    ("unordered vertices", bent(vertices=[0, 2, 1, 3]), "not strictly ascending"),
    ("a vertex twice", bent(vertices=[0, 1, 1, 3]), "not strictly ascending"),
    ("a vertex past the vertices", bent(vertices=[0, 1, 2, 7]), "not strictly ascending and below"),
]


@pytest.mark.parametrize("response, expected", [b[1:] for b in BENT], ids=[b[0] for b in BENT])
def test_a_bent_moved_answer_is_refused(client, response, expected):
    with pytest.raises(client.LodError) as raised:
        client.decode_moved_response(response, 4, 6, 1)
    assert str(raised.value).startswith("the filter's response is malformed: ")
    assert expected in str(raised.value)


def test_simplify_reads_a_moved_answer_and_refuses_a_bent_one(client, tmp_path):
    from test_client import write_script

    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    answers = {"whole": pack(moved_answer()), "bent": bent(positions=[NAN] * 12)}
    for name, answer in answers.items():
        write_script(tmp_path, name, f"import sys\nsys.stdin.buffer.read()\nsys.stdout.buffer.write({answer!r})\n")
    result = client.simplify(square, [(0, 1, 2), (0, 2, 3)], [(0.5,)] * 4, ratio=0.5, move_vertices=True,
                             ext_filter=str(tmp_path / "whole"))
    assert list(result.moved.vertices) == [0, 1, 2, 3] and float(result.error) == 0.125
    assert list(np.asarray(result.moved.attributes).reshape(-1)) == [0.5] * 4
    with pytest.raises(client.LodError, match="the position of its vertex 0 is not finite") as raised:
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, move_vertices=True,
                        ext_filter=str(tmp_path / "bent"))
    assert raised.value.filter_line is None
    with pytest.raises(client.LodArgumentError, match="move_vertices: must be True or False"):
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, move_vertices="yes",
                        ext_filter=str(tmp_path / "whole"))


def test_a_moved_result_lines_up_with_compact_and_survives_pickling(filter_path):
    import pickle

    import qova_lod

    positions, triangles, _ = GRID
    result = qova_lod.simplify(np.array(positions), flat(triangles), ratio=0.25, move_vertices=True,
                               filter=filter_path)
    # The moved rows line up with compact()'s vertices.
    assert np.array_equal(qova_lod.compact(result, np.array(positions)).new_to_old, result.moved.vertices)
    for copy in (pickle.loads(pickle.dumps(result)), result._replace(error=np.float32(0.5))):
        assert np.array_equal(copy.moved.positions, result.moved.positions)
        assert np.array_equal(copy.indices, result.indices)
