"""The moved response: what qova-character-lod-ext answers to a request that
lets it move the kept vertices (option 0x100, simplify(move_vertices=True)).

Layout (docs/wire-format.md): "QOVALODV", u32 version 1, u32 n, f32 error,
u32 m, u32 a; then the n indices, the m vertex numbers (ascending, exactly the
vertices the indices use), 12 * m bytes of positions and 4 * a * m bytes of
attributes. Every value is checked before anything is returned.
"""

import array
import math
import struct
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Tuple, Union

from ._client import _BIG_ENDIAN, _U32_CODE, LodError, _np

if TYPE_CHECKING:
    import numpy

MOVED_MAGIC = b"QOVALODV"
_VERSION = 1
_MOVED_HEADER = struct.Struct("<8sIIfII")
# Per vertex carried: its number, three position values; plus 4 bytes per attribute.
_BYTES_PER_MOVED_VERTEX = 4 + 12


class MovedVertices(NamedTuple):
    """The vertices a moved level uses, where the library put them.

    vertices: their numbers in the vertices given, ascending: exactly the
        vertices the level's indices use (compact()'s new_to_old).
    positions: each one's moved x, y, z: numpy float32 (m, 3), or without
        numpy an array.array of 3 * m floats.
    attributes: each one's attributes as the library blended them, the
        columns the caller passed (poses are not returned): numpy float32
        (m, columns), or without numpy an array.array of m * columns floats;
        None when no attributes were passed.
    """

    vertices: Any
    positions: Any
    attributes: Any


def max_moved_response_bytes(vertex_count: int, index_count: int, attribute_count: int) -> int:
    """The longest moved answer a request allows: every index kept, and every
    vertex the indices can name carried."""
    carried = min(vertex_count, index_count)
    return _MOVED_HEADER.size + 4 * index_count + carried * (_BYTES_PER_MOVED_VERTEX + 4 * attribute_count)


def _malformed(why):
    raise LodError(f"the filter's response is malformed: {why}")


def _u32_values(body):
    if _np is not None:
        return _np.frombuffer(body, dtype="<u4").astype(_np.uint32)
    values = array.array(_U32_CODE)
    values.frombytes(body)
    if _BIG_ENDIAN:
        values.byteswap()
    return values


def _f32_values(body):
    if _np is not None:
        return _np.frombuffer(body, dtype="<f4").astype(_np.float32)
    values = array.array("f")
    values.frombytes(body)
    if _BIG_ENDIAN:
        values.byteswap()
    return values


def _check_vertex_list(indices, vertices, vertex_count):
    """The vertex numbers are strictly ascending, below the vertex count, and
    exactly the vertices the indices use."""
    if _np is not None:
        if vertices.size and (int(vertices.max()) >= vertex_count or (_np.diff(vertices.astype(_np.int64)) <= 0).any()):
            _malformed("its vertex numbers are not strictly ascending and below the vertex count")
        used = _np.unique(indices)
        if used.size != vertices.size or not _np.array_equal(used, vertices):
            missing = _np.setdiff1d(used, vertices)
            if missing.size:
                _malformed(f"it leaves out vertex {int(missing[0])}, which its indices use")
            extra = _np.setdiff1d(vertices, used)
            _malformed(f"it carries vertex {int(extra[0])}, which its indices do not use")
        return
    for k, vertex in enumerate(vertices):
        if vertex >= vertex_count or (k > 0 and vertex <= vertices[k - 1]):
            _malformed("its vertex numbers are not strictly ascending and below the vertex count")
    used, listed = set(indices), set(vertices)
    if used != listed:
        missing = sorted(used - listed)
        if missing:
            _malformed(f"it leaves out vertex {missing[0]}, which its indices use")
        _malformed(f"it carries vertex {sorted(listed - used)[0]}, which its indices do not use")


def _check_finite(values, columns, what):
    if _np is not None:
        bad = _np.flatnonzero(~_np.isfinite(values))
        if bad.size:
            _malformed(f"the {what} of its vertex {int(bad[0]) // columns} is not finite")
        return
    for k, value in enumerate(values):
        if not math.isfinite(value):
            _malformed(f"the {what} of its vertex {k // columns} is not finite")


def decode_moved_response(data: bytes, vertex_count: int, index_count: int,
                          attribute_count: int) -> Tuple[Any, Union[float, "numpy.floating[Any]"], Any, Any, Any]:
    """Checks a moved response against the request it answers; returns
    (indices, error, vertices, positions, attributes), the last three flat
    (positions 3 and attributes attribute_count values per vertex carried).

    Raises LodError when the bytes are not a whole, consistent response.
    """
    if len(data) < _MOVED_HEADER.size:
        _malformed(f"{len(data)} bytes is shorter than its {_MOVED_HEADER.size}-byte header")
    magic, version, count, error, carried, columns = _MOVED_HEADER.unpack_from(data)
    if magic != MOVED_MAGIC:
        _malformed("it does not start with QOVALODV")
    if version != _VERSION:
        _malformed(f"version {version} is not {_VERSION}")
    if columns != attribute_count:
        _malformed(f"its attribute count {columns} is not the request's {attribute_count}")
    expected = _MOVED_HEADER.size + 4 * count + carried * (_BYTES_PER_MOVED_VERTEX + 4 * columns)
    if len(data) != expected:
        _malformed(f"{len(data)} bytes does not match its {count} indices and {carried} vertices")
    if count % 3 != 0 or not 3 <= count <= index_count:
        _malformed(f"index count {count} is not a multiple of 3 from 3 to {index_count}")
    if not math.isfinite(error) or error < 0:
        _malformed(f"error {error} is not finite and at least 0")
    if carried > vertex_count:
        _malformed(f"it carries {carried} vertices, the request has {vertex_count}")

    body = memoryview(data)[_MOVED_HEADER.size:]
    index_end = 4 * count
    vertex_end = index_end + 4 * carried
    position_end = vertex_end + 12 * carried
    indices = _u32_values(body[:index_end])
    high = int(indices.max()) if _np is not None else max(indices)
    if high >= vertex_count:
        _malformed(f"index {high} is not below the vertex count {vertex_count}")
    vertices = _u32_values(body[index_end:vertex_end])
    _check_vertex_list(indices, vertices, vertex_count)
    positions = _f32_values(body[vertex_end:position_end])
    _check_finite(positions, 3, "position")
    attributes = _f32_values(body[position_end:])
    _check_finite(attributes, columns, "attributes")
    return indices, (_np.float32(error) if _np is not None else error), vertices, positions, attributes


def moved_vertices(vertices, positions, attributes, attribute_count, user_columns) -> MovedVertices:
    """The decoded vertex data as the caller gets it: rows with numpy, and only
    the caller's own attribute columns (the first user_columns of each row)."""
    if _np is not None:
        rows = attributes.reshape(-1, attribute_count)
        own_rows = _np.ascontiguousarray(rows[:, :user_columns]) if user_columns else None
        return MovedVertices(vertices, positions.reshape(-1, 3), own_rows)
    own: Optional["array.array[float]"] = None
    if user_columns:
        own = array.array("f")
        for start in range(0, len(attributes), attribute_count):
            own.extend(attributes[start:start + user_columns])
    return MovedVertices(vertices, positions, own)
