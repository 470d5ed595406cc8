"""compact(): a level's triangles onto the vertices they use, with every
per-vertex array cut alike and the remap both ways, with and without numpy."""

import array

import numpy as np
import pytest

from meshes import flat, wavy_grid

GRID = wavy_grid(24, 20)  # 480 vertices, 874 triangles

# Five vertices, two triangles; vertices 0 and 3 unused.
POSITIONS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (9.0, 9.0, 9.0), (0.0, 1.0, 0.0)]
TRIANGLES = [(1, 2, 4), (4, 2, 1)]
UVS = [(0.0, 0.5), (0.1, 0.6), (0.2, 0.7), (0.3, 0.8), (0.4, 0.9)]
SKIN_WEIGHTS = [0.0, 0.0, 0.0, 1.0, 0.5, 0.5, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.25, 0.25, 0.25, 0.25, 0.0, 0.0, 0.0,
                1.0]  # four per vertex, flat
MORPH = [(0.0, 0.0, 0.1 * v) for v in range(5)]


def plain(values):
    """numpy or standard-library values as nested Python lists of numbers."""
    if hasattr(values, "tolist"):
        values = values.tolist()
    return [plain(v) if isinstance(v, (list, tuple)) else v for v in values]


def as_given(client, rows):
    return np.array(rows) if client._client._np is not None else rows


@pytest.mark.parametrize("indices_as", ["rows", "flat"])
def test_used_vertices_and_every_array_are_cut_alike(client, indices_as):
    triangles = as_given(client, TRIANGLES) if indices_as == "rows" else flat(TRIANGLES)
    level = client.compact(triangles, as_given(client, POSITIONS), uvs=as_given(client, UVS),
                           skin_weights=SKIN_WEIGHTS, smile=as_given(client, MORPH))

    assert plain(level.new_to_old) == [1, 2, 4]
    assert plain(level.old_to_new) == [client.UNUSED, 0, 1, client.UNUSED, 2] == [-1, 0, 1, -1, 2]
    expected_triangles = [[0, 1, 2], [2, 1, 0]]
    if indices_as == "rows":
        assert len(level.indices) == 2 and tuple(level.indices.shape) == (2, 3)
        assert plain(level.indices) == expected_triangles
    else:
        assert plain(level.indices) == flat(expected_triangles)
    assert plain(level.positions) == [list(POSITIONS[v]) for v in (1, 2, 4)]
    assert plain(level.arrays["uvs"]) == [list(UVS[v]) for v in (1, 2, 4)]
    assert plain(level.arrays["skin_weights"]) == SKIN_WEIGHTS[4:12] + SKIN_WEIGHTS[16:20]
    assert plain(level.arrays["smile"]) == [list(MORPH[v]) for v in (1, 2, 4)]
    # A morph target met later is cut by take() the same way.
    assert plain(level.take(MORPH)) == plain(level.arrays["smile"])


def test_standard_library_arrays_keep_their_type(client):
    if client._client._np is not None:
        pytest.skip("numpy returns numpy arrays")
    weights = array.array("f", SKIN_WEIGHTS)
    level = client.compact(array.array("I", flat(TRIANGLES)), flat(POSITIONS), skin_weights=weights)
    assert isinstance(level.indices, array.array) and isinstance(level.new_to_old, array.array)
    assert isinstance(level.arrays["skin_weights"], array.array) and level.arrays["skin_weights"].typecode == "f"
    assert plain(level.positions) == flat([POSITIONS[v] for v in (1, 2, 4)])


def test_a_simplified_level_compacts_to_what_it_uses(client, filter_path):
    positions, triangles, attributes = GRID
    result = client.simplify(as_given(client, positions), as_given(client, triangles), target_triangles=100,
                             filter=filter_path)
    level = client.compact(result, as_given(client, positions), normals_uvs=as_given(client, attributes))

    kept = plain(result.indices)
    used = sorted({v for row in kept for v in row})
    assert plain(level.new_to_old) == used
    assert len(level.positions) == len(level.arrays["normals_uvs"]) == len(used) < len(positions)
    # Each renumbered triangle is the same triangle: new_to_old maps it back.
    new_to_old = plain(level.new_to_old)
    assert [[new_to_old[v] for v in row] for row in plain(level.indices)] == kept
    old_to_new = plain(level.old_to_new)
    assert all(old_to_new[old] == new for new, old in enumerate(new_to_old))
    assert old_to_new.count(-1) == len(positions) - len(used)
    assert plain(level.positions) == [list(positions[v]) for v in used]


def test_with_and_without_numpy_give_the_same_answer():
    import qova_lod
    from conftest import _STDLIB_CLIENT

    answers = [client.compact(TRIANGLES, POSITIONS, uvs=UVS) for client in (qova_lod, _STDLIB_CLIENT)]
    for field in ("indices", "positions", "new_to_old", "old_to_new"):
        assert plain(getattr(answers[0], field)) == plain(getattr(answers[1], field)), field
    assert plain(answers[0].arrays["uvs"]) == plain(answers[1].arrays["uvs"])


@pytest.mark.parametrize("arguments, expected", [
    (dict(result=[(0, 1, 5)]), "indices: index 5 is not below the vertex count 5"),
    (dict(result=[(0, 1, -1)]), "indices: index -1 is negative"),
    (dict(result=[0, 1, 2, 3]), "indices: 4 indices is not a whole number of triangles"),
    (dict(result=[(0.0, 1.0, 2.0)]), "indices:"),
    (dict(positions=POSITIONS[:4] + [(0.0, 1.0)]), "positions:"),
    (dict(uvs=UVS[:4]), "uvs: holds 4 rows, not one per vertex (5)"),
    (dict(skin_weights=SKIN_WEIGHTS[:-1]), "skin_weights: holds 19 rows, not one per vertex (5)"),
    (dict(smile=7), "smile:"),
], ids=["index too large", "negative index", "not triangles", "float indices", "ragged positions",
        "array one row short", "flat array not whole rows", "not an array"])
def test_unusable_input_is_named(client, arguments, expected):
    arguments = dict(arguments)
    result = arguments.pop("result", TRIANGLES)
    positions = arguments.pop("positions", POSITIONS)
    with pytest.raises(client.LodArgumentError) as raised:
        client.compact(result, positions, **arguments)
    assert str(raised.value).startswith(expected), str(raised.value)
