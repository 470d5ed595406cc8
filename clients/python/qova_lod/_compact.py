"""compact(): a level's triangles onto the vertices they use.

simplify() keeps indices into the whole input vertex array; an engine, an
exporter or a skinning step wants only the vertices a level uses, with every
per-vertex array (normals, UVs, skin weights, morph deltas) cut the same way.
"""

import array
from typing import Any, Dict, NamedTuple, Union

from ._client import (_U32_CODE, IndexArray, Indices, LodResult, TriangleRows, Values, _as_u32_indices, _fail, _np,
                      _rows, _table)

# Old vertices no triangle uses map to this.
UNUSED = -1


class Compacted(NamedTuple):
    """compact()'s answer.

    indices: the triangles renumbered onto the used vertices, in the shape
        they were given (rows of 3 or flat), as simplify() returns them.
    positions: the used vertices' positions, in order of their old index.
    arrays: each per-vertex array passed to compact(), by its keyword, cut
        the same way.
    new_to_old: per new vertex, its old index (unsigned 32-bit).
    old_to_new: per old vertex, its new index, or UNUSED (-1) where no
        triangle uses it (signed 64-bit).
    Without numpy the arrays are the standard library's (array.array, or
    lists of the rows given); with numpy, numpy arrays.
    """

    indices: IndexArray
    positions: Any
    arrays: Dict[str, Any]
    new_to_old: Any
    old_to_new: Any

    def take(self, values: Any, name: str = "values") -> Any:
        """Any further per-vertex array (one row per old vertex, or its values
        flat, the same count per vertex) cut to the used vertices."""
        return _take(values, self.new_to_old, len(self.old_to_new), name)


def _take(values, new_to_old, vertex_count, name):
    """The rows of `values` for the kept vertices, in the form given: rows stay
    rows, flat values (k per vertex) stay flat."""
    if _np is not None:
        return _numpy_take(values, new_to_old, vertex_count, name)
    return _python_take(values, new_to_old, vertex_count, name)


def _numpy_take(values, new_to_old, vertex_count, name):
    try:
        table = _np.asarray(values)
    except (ValueError, TypeError) as error:
        _fail(name, f"cannot be read as an array ({error})")
    if table.ndim == 0:
        _fail(name, f"must hold one row per vertex ({vertex_count}), not a single value")
    if table.shape[0] == vertex_count:
        return table[new_to_old]
    if table.ndim == 1 and vertex_count and table.size % vertex_count == 0:
        return table.reshape(vertex_count, -1)[new_to_old].reshape(-1)
    _fail(name, f"holds {table.shape[0]} rows, not one per vertex ({vertex_count}) nor the same count of "
          f"values for each")


def _python_take(values, new_to_old, vertex_count, name):
    if isinstance(values, (str, bytes, bytearray)) or not hasattr(values, "__len__"):
        _fail(name, f"must be a sequence with one row per vertex, not {type(values).__name__}")
    count = len(values)
    if count == vertex_count:
        picked = [values[v] for v in new_to_old]
    elif vertex_count and count % vertex_count == 0:
        per_vertex = count // vertex_count
        picked = [values[v * per_vertex + k] for v in new_to_old for k in range(per_vertex)]
    else:
        _fail(name, f"holds {count} rows, not one per vertex ({vertex_count}) nor the same count of values for each")
    return array.array(values.typecode, picked) if isinstance(values, array.array) else picked


def _renumbering(index_values, vertex_count):
    """(new_to_old, old_to_new, the indices renumbered, flat)."""
    if _np is not None:
        used = _np.zeros(vertex_count, dtype=bool)
        used[index_values] = True
        new_to_old = _np.flatnonzero(used).astype(_np.uint32)
        old_to_new = _np.full(vertex_count, UNUSED, dtype=_np.int64)
        old_to_new[new_to_old] = _np.arange(new_to_old.size, dtype=_np.int64)
        return new_to_old, old_to_new, old_to_new[index_values].astype(_np.uint32)
    used = bytearray(vertex_count)
    for index in index_values:
        used[index] = 1
    new_to_old = array.array(_U32_CODE, [v for v in range(vertex_count) if used[v]])
    old_to_new = array.array("q", [UNUSED]) * vertex_count
    for new, old in enumerate(new_to_old):
        old_to_new[old] = new
    return new_to_old, old_to_new, array.array(_U32_CODE, [old_to_new[index] for index in index_values])


def compact(result: Union[LodResult, Indices], positions: Values, /, **arrays: Any) -> Compacted:
    """Cuts a mesh down to the vertices `result`'s triangles use.

    result: a LodResult, or triangles' indices (rows of 3 or flat) into
        `positions`.
    positions: vertex_count rows of x, y, z (or those values flat).
    arrays: any per-vertex arrays by name (normals=, uvs=, joints=,
        skin_weights=, a morph target's deltas...), each one row per vertex
        or its values flat; Compacted.take() cuts more later.
    The used vertices keep the order of their old indices. Raises
    LodArgumentError when an index is out of range or an array does not
    have one row per vertex; nothing else is checked in the arrays.
    """
    indices = result.indices if isinstance(result, LodResult) else result
    flat_positions, _, _ = _table(positions, "positions", columns=3)
    vertex_count = _rows(flat_positions, 3, "positions")
    flat_indices, _, as_rows = _table(indices, "indices", columns=3, integers=True)
    if len(flat_indices) % 3 != 0:
        _fail("indices", f"{len(flat_indices)} indices is not a whole number of triangles")
    index_values = _as_u32_indices(flat_indices, vertex_count)
    new_to_old, old_to_new, renumbered = _renumbering(index_values, vertex_count)
    if as_rows:
        renumbered = renumbered.reshape(-1, 3) if _np is not None else TriangleRows(renumbered)
    cut = {name: _take(values, new_to_old, vertex_count, name) for name, values in arrays.items()}
    return Compacted(renumbered, _take(positions, new_to_old, vertex_count, "positions"), cut, new_to_old,
                     old_to_new)
