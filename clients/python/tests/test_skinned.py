"""The extended request (lock flags, permissive, prune) and the skinned
path: poses as attributes, each joint's strongest vertex locked."""

import math
import os
import shutil

import numpy as np
import pytest

from conftest import PACKAGE_DIR, load_client
from meshes import bent, flat, skinned_tube, wavy_grid
from test_client import GRID, as_input, cpp_request, f32_bits, run_filter

ROWS = len(GRID[0])


def lock_pattern(count):
    return [(1 if v % 7 == 0 else 0) | (2 if v % 11 == 0 else 0) for v in range(count)]


def pose_attributes(positions, poses):
    """The poses as the mesh tool sends them, worked out here in float32."""
    rest = np.array(positions, dtype=np.float32)
    extent = (rest.max(axis=0) - rest.min(axis=0)).max()
    to_unit = np.float32(1.0) / extent
    return np.hstack([(np.array(pose, dtype=np.float32) - rest) * to_unit for pose in poses])


def strongest_vertices(joints, weights, triangles):
    used = {v for triangle in triangles for v in triangle}
    best = {}
    for v, (row, weight_row) in enumerate(zip(joints, weights)):
        for joint, weight in zip(row, weight_row):
            weight = float(np.float32(weight))
            if v in used and weight > 0 and weight > best.get(joint, (0.0, None))[0]:
                best[joint] = (weight, v)
    return {v for _, v in best.values()}


def lifted(positions, height):
    return [(x, y, z + height * x * y) for x, y, z in positions]


# (name, keyword arguments, options the C++ caller sets, lock bytes or None, extra pose attributes)
EXTENDED = [
    ("locks and protects", dict(vertex_lock=lock_pattern(ROWS), ratio=0.25), 0, lock_pattern(ROWS), False),
    ("permissive and prune, nothing locked", dict(permissive=True, prune=True, lock_border=True, ratio=0.2),
     0x29, [0] * ROWS, False),
    ("joints lock their strongest vertex", dict(ratio=0.1), 0, "joints", False),
    ("poses as attributes, plain request", dict(poses=[lifted(GRID[0], 0.3), lifted(GRID[0], -0.2)], ratio=0.1),
     0, None, True),
]


@pytest.mark.parametrize("name, settings, options, locks, with_poses", EXTENDED, ids=[e[0] for e in EXTENDED])
def test_extended_request_bytes_and_results_equal_the_cpp_path(client, encoder_path, filter_path, ext_filter_path,
                                                               name, settings, options, locks, with_poses):
    positions, triangles, all_attributes = GRID
    attributes = [row[3:5] for row in all_attributes]
    weights = [1.0, 1.0]
    settings = dict(settings)
    if locks == "joints":
        joints = [(v // 40, v // 40 + 1) for v in range(ROWS)]
        joint_weights = [((v % 40) / 40.0, 1.0 - (v % 40) / 40.0) for v in range(ROWS)]
        settings.update(joints=as_input(client, joints), joint_weights=as_input(client, joint_weights))
        keepers = strongest_vertices(joints, joint_weights, triangles)
        assert len(keepers) == 13
        locks = [1 if v in keepers else 0 for v in range(ROWS)]
    if "vertex_lock" in settings:
        settings["vertex_lock"] = as_input(client, [(flag,) for flag in settings["vertex_lock"]]) \
            if client._client._np is not None else settings["vertex_lock"]
    cpp_attributes, cpp_weights = attributes, weights
    if with_poses:
        cpp_attributes = np.hstack([np.array(attributes, dtype=np.float32),
                                    pose_attributes(positions, settings["poses"])]).tolist()
        cpp_weights = weights + [3.0] * 6  # the default pose weight
        settings["poses"] = [as_input(client, pose) for pose in settings["poses"]]
    target = 3 * math.floor(settings["ratio"] * len(triangles) + 0.5)

    ours = client.encode_request(as_input(client, positions), as_input(client, triangles),
                                 as_input(client, attributes), weights, **settings)
    theirs = cpp_request(encoder_path, positions, triangles, cpp_attributes, cpp_weights, target, options,
                         1.0, locks)
    assert ours[:8] == (b"QOVALODX" if locks is not None else b"QOVALOD1")
    assert ours == theirs

    result = client.simplify(as_input(client, positions), as_input(client, triangles), as_input(client, attributes),
                             weights, filter=filter_path, **settings)
    expected_indices, expected_error_bits = run_filter(ext_filter_path if locks is not None else filter_path, theirs)
    assert list(np.asarray(result.indices).reshape(-1)) == expected_indices
    assert f32_bits(result.error) == expected_error_bits


def test_locked_vertices_survive_a_heavy_reduction(client, filter_path):
    positions, triangles, _ = GRID
    plain = set(np.asarray(client.simplify(positions, triangles, ratio=0.03, filter=filter_path).indices)
                .reshape(-1).tolist())
    dropped = [v for v in range(0, ROWS, 37) if v not in plain][:6]
    assert len(dropped) >= 4
    locks = [1 if v in dropped else 0 for v in range(ROWS)]
    result = client.simplify(positions, triangles, ratio=0.03, vertex_lock=locks, filter=filter_path)
    kept = np.asarray(result.indices).reshape(-1)
    assert set(dropped) <= set(kept.tolist())
    assert len(kept) <= 3 * math.floor(0.03 * len(triangles) + 0.5)


def count_near(indices, positions, z, reach):
    used = set(np.asarray(indices).reshape(-1).tolist())
    return sum(1 for v in used if abs(positions[v][2] - z) < reach)


def test_poses_keep_the_bending_joint_ring(client, filter_path):
    positions, triangles, joints, weights = skinned_tube(33, 16, 2, blend=0.3)
    poses = [bent(positions, joints, weights, 2, angle) for angle in (1.2, -0.8)]
    without = client.simplify(positions, triangles, ratio=0.125, filter=filter_path)
    posed = client.simplify(positions, triangles, ratio=0.125, poses=poses, filter=filter_path)
    near_without = count_near(without.indices, positions, 1.0, 0.3)
    near_posed = count_near(posed.indices, positions, 1.0, 0.3)
    assert near_posed >= 1.5 * near_without, (near_without, near_posed)
    assert len(posed.indices) == len(without.indices)
    # Weighted 0 the poses count for nothing: the request is the plain one.
    assert client.encode_request(positions, triangles, ratio=0.125, poses=poses, pose_weight=0.0) == \
        client.encode_request(positions, triangles, ratio=0.125)


def test_every_joint_keeps_a_vertex(client, filter_path):
    positions, triangles, joints, weights = skinned_tube(33, 16, 8)
    for ratio in (0.05, 0.03):
        def joints_left(indices):
            used = set(np.asarray(indices).reshape(-1).tolist())
            return {joints[v][0] for v in used}
        without = client.simplify(positions, triangles, ratio=ratio, filter=filter_path)
        guarded = client.simplify(positions, triangles, ratio=ratio, joints=joints, joint_weights=weights,
                                  filter=filter_path)
        assert len(joints_left(without.indices)) < 8  # the fault the locks are for
        assert joints_left(guarded.indices) == set(range(8))


def bad_extended_arguments():
    positions, triangles, _ = GRID
    tube_positions, _, _, _ = skinned_tube(3, 4, 1)

    def case(name, expected, **changes):
        return pytest.param(dict(dict(positions=positions, indices=triangles, ratio=0.5), **changes), expected, id=name)

    return [
        case("a lock flag above 3", "vertex_lock: vertex 7 has 4, not 0 to 3",
             vertex_lock=[4 if v == 7 else 0 for v in range(ROWS)]),
        case("a negative lock flag", "vertex_lock: vertex 0 has -1, not 0 to 3", vertex_lock=[-1] + [0] * (ROWS - 1)),
        case("lock flags for too few vertices", "vertex_lock: holds 3 values, not one per vertex (480)",
             vertex_lock=[0, 0, 0]),
        case("lock flags as floats", "vertex_lock: ", vertex_lock=[0.5] * ROWS),
        case("too many poses", "poses: 5 poses, at most 4 are sent", poses=[positions] * 5),
        case("a pose of another mesh", "poses[1]: holds 12 rows, not one per vertex (480)",
             poses=[positions, tube_positions]),
        case("a pose that is not finite", "poses[0]: vertex 2 is not finite",
             poses=[[(0.0, 0.0, float("inf")) if v == 2 else p for v, p in enumerate(positions)]]),
        case("poses beside 31 attributes", "poses: 1 poses beside 31 attributes make 34 per vertex",
             attributes=[(0.0,) * 31] * ROWS, poses=[positions]),
        case("a negative pose weight", "pose_weight: must be a number of at least 0", poses=[positions],
             pose_weight=-1.0),
        case("joints without weights", "joints, joint_weights: give both or neither", joints=[(0,)] * ROWS),
        case("a negative joint", "joints: joint -2 is negative", joints=[(-2,)] * ROWS, joint_weights=[(1.0,)] * ROWS),
        case("weights of another shape", "joint_weights:", joints=[(0, 1)] * ROWS, joint_weights=[(1.0,)] * ROWS),
        case("permissive not a bool", "permissive: must be True or False", permissive="yes"),
    ]


@pytest.mark.parametrize("arguments, expected", bad_extended_arguments())
def test_bad_extended_argument_is_named(client, tmp_path, arguments, expected):
    marker = tmp_path / "ran"
    never = tmp_path / "never"
    never.write_text(f"#!/bin/sh\ntouch {marker}\n")
    never.chmod(0o755)
    arguments = dict(arguments)
    if client._client._np is None and "vertex_lock" in arguments:
        arguments["vertex_lock"] = list(arguments["vertex_lock"])
    with pytest.raises(client.LodArgumentError) as raised:
        client.simplify(filter=str(never), ext_filter=str(never), **arguments)
    assert str(raised.value).startswith(expected), str(raised.value)
    assert not marker.exists()


def test_the_extended_program_is_found_or_named(tmp_path, filter_path, ext_filter_path, monkeypatch):
    positions, triangles, _ = GRID
    locks = [0] * ROWS
    monkeypatch.delenv("QOVA_EXT_FILTER", raising=False)
    monkeypatch.setenv("PATH", "/nonexistent")
    alone = tmp_path / "alone"
    alone.mkdir()
    os.symlink(filter_path, alone / "qova-character-lod")
    client = load_client("qova_lod_ext_lookup")
    # Beside the filter given as filter=.
    assert client.find_ext_filter(filter_path) == os.path.join(os.path.dirname(filter_path), "qova-character-lod-ext")
    # The filter alone: one clear error, plain requests still served.
    with pytest.raises(client.LodError, match="cannot find qova-character-lod-ext .* pass ext_filter=PATH"):
        client.simplify(positions, triangles, ratio=0.5, vertex_lock=locks, filter=str(alone / "qova-character-lod"))
    assert len(client.simplify(positions, triangles, ratio=0.5, filter=str(alone / "qova-character-lod")).indices)
    # Named by the environment, or named wrongly there.
    monkeypatch.setenv("QOVA_EXT_FILTER", ext_filter_path)
    assert len(client.simplify(positions, triangles, ratio=0.5, permissive=True,
                               filter=str(alone / "qova-character-lod")).indices)
    monkeypatch.setenv("QOVA_EXT_FILTER", str(tmp_path / "missing"))
    with pytest.raises(client.LodError, match="QOVA_EXT_FILTER: .*missing is not an executable file"):
        client.simplify(positions, triangles, ratio=0.5, prune=True, filter=filter_path)
    monkeypatch.delenv("QOVA_EXT_FILTER")
    # Inside a copy of the package, as the Blender add-on carries it (with
    # QOVA_FILTER set, the one beside that filter would come first).
    monkeypatch.delenv("QOVA_FILTER", raising=False)
    root = tmp_path / "copy"
    shutil.copytree(PACKAGE_DIR, root / "qova_lod", ignore=shutil.ignore_patterns("__pycache__"))
    os.symlink(ext_filter_path, root / "qova_lod" / "qova-character-lod-ext")
    copy = load_client("qova_lod_ext_inside", root / "qova_lod")
    assert copy.find_ext_filter() == str(root / "qova_lod" / "qova-character-lod-ext")
    with pytest.raises(client.LodArgumentError, match="ext_filter: /nonexistent/x is not an executable file"):
        client.simplify(positions, triangles, ratio=0.5, prune=True, ext_filter="/nonexistent/x")


def test_the_extended_programs_vanishing_line_is_its_own_error(client, tmp_path):
    program = tmp_path / "qova-character-lod-ext"
    program.write_text("#!/bin/sh\ncat >/dev/null\n"
                       "echo 'qova-character-lod-ext: simplifier returned an invalid bounded result' >&2\nexit 2\n")
    program.chmod(0o755)
    square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    with pytest.raises(client.LodVanishedError):
        client.simplify(square, [(0, 1, 2), (0, 2, 3)], ratio=0.5, permissive=True, ext_filter=str(program))
