"""Request packing, argument checks, response checks and simplify(); the
child process that answers is _process's.

The byte layout is the filter's wire format: little-endian, no padding, the
36-byte header, then positions, attributes, attribute weights and indices; the
extended request (for qova-character-lod-ext) adds one lock byte per vertex.
Nothing here keeps state between calls, so calls from several threads at once
each run their own filter.
"""

import array
import math
import numbers
import struct
import sys
from collections import namedtuple
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple, Union

# simplify()'s parts from the other modules. Those imported `as` themselves are
# imported from here too, by the package's other modules and by callers.
from ._common import EXT_FILTER_NAME as EXT_FILTER_NAME
from ._common import EXT_FILTER_VARIABLE as EXT_FILTER_VARIABLE
from ._common import FILTER_NAME as FILTER_NAME
from ._common import FILTER_VARIABLE as FILTER_VARIABLE
from ._common import LodArgumentError as LodArgumentError
from ._common import LodError as LodError
from ._common import LodTimeoutError as LodTimeoutError
from ._common import LodVanishedError as LodVanishedError
from ._common import _fail as _fail
from ._process import _ext_filter_path, _filter_path, _last_line, _run_filter
from ._process import find_ext_filter as find_ext_filter
from ._process import find_filter as find_filter
from ._types import ArrayLike as ArrayLike
from ._types import IndexArray as IndexArray
from ._types import Indices as Indices
from ._types import LodResult as LodResult
from ._types import PathLike as PathLike
from ._types import TriangleRows as TriangleRows
from ._types import Values as Values

try:
    import numpy as _np
except ImportError:  # the standard library's arrays serve instead
    _np = None  # type: ignore[assignment]

if TYPE_CHECKING:
    import numpy

_MAGIC = b"QOVALOD1"
_EXT_MAGIC = b"QOVALODX"
_VERSION = 1
_HEADER = struct.Struct("<8s6If")
_RESPONSE_HEADER = struct.Struct("<8sIIf")

# Like qova-lod-mesh's --timeout default.
_DEFAULT_TIMEOUT_SECONDS = 600.0

_OPTION_LOCK_BORDER = 0x01
_OPTION_PRUNE = 0x08
_OPTION_PERMISSIVE = 0x20
_OPTION_REGULARIZE = 0x40
# The extended program's own: the kept vertices move, answered with the moved response.
_OPTION_MOVE_VERTICES = 0x100

# A vertex's lock byte: it stays and is never collapsed; with permissive, its
# attribute seam is kept.
VERTEX_LOCK = 0x01
VERTEX_PROTECT = 0x02
_ALL_VERTEX_FLAGS = VERTEX_LOCK | VERTEX_PROTECT

# Poses sent at most, three attributes each, like qova-lod-mesh.
MAX_POSES = 4

# The filter's limits; a request outside them is refused, so refuse it here
# first with a message that names the argument.
_MIN_VERTICES, _MAX_VERTICES = 3, 1_000_000
_MIN_INDICES, _MAX_INDICES = 3, 6_000_000
_MIN_ATTRIBUTES, _MAX_ATTRIBUTES = 1, 32

# array.array's 4-byte unsigned type differs between platforms.
_U32_CODE = "I" if array.array("I").itemsize == 4 else "L"
_BIG_ENDIAN = sys.byteorder == "big"

# Either filter's line for a result below one triangle.
_VANISHED_LINES = {name + ": simplifier returned an invalid bounded result" for name in (FILTER_NAME, EXT_FILTER_NAME)}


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
    """The values as 32-bit floats, each checked to be finite."""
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
    return values


def _wire_bytes(values):
    """An array's values as little-endian bytes."""
    if _np is not None and isinstance(values, _np.ndarray):
        return values.astype(values.dtype.newbyteorder("<")).tobytes()
    if _BIG_ENDIAN and values.itemsize > 1:
        values = array.array(values.typecode, values)
        values.byteswap()
    return values.tobytes()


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
    return array.array(_U32_CODE, flat)


# --- The request ------------------------------------------------------------

_Request = namedtuple("_Request", ["data", "vertex_count", "index_count", "indices_as_rows", "extended",
                                   "moved", "attribute_count", "user_columns"])


def _check_limit(name, what, count, low, high):
    if not low <= count <= high:
        _fail(name, f"{count:,} {what}, the filter takes {low:,} to {high:,}")


def _target_index_count(ratio, target_index_count, target_triangles, index_count):
    given = [value for value in (ratio, target_index_count, target_triangles) if value is not None]
    if len(given) != 1:
        raise LodArgumentError("ratio, target_index_count, target_triangles: give exactly one of them")
    triangles = index_count // 3
    if target_triangles is not None:
        if not _is_integer(target_triangles):
            _fail("target_triangles", f"must be an integer, not {type(target_triangles).__name__}")
        if not 1 <= target_triangles <= triangles:
            _fail("target_triangles", f"must be from 1 to the triangle count {triangles}, not {target_triangles}")
        return 3 * int(target_triangles)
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


def _user_attributes(attributes, weights, vertex_count):
    """The caller's own attribute columns: (flat values, columns, flat weights),
    or (None, 0, None) when there are none."""
    if attributes is None:
        if weights is not None:
            _fail("weights", "given without attributes")
        return None, 0, None
    weight_count = None
    flat_weights = None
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
    _check_limit("attributes", "attributes per vertex", columns, _MIN_ATTRIBUTES, _MAX_ATTRIBUTES)
    if weights is None:
        flat_weights = [1.0] * columns
    return flat_attributes, columns, flat_weights


def _read_poses(poses, vertex_count):
    """Each pose as vertex_count rows of x, y, z in 32-bit floats."""
    if poses is None:
        return []
    if isinstance(poses, (str, bytes, bytearray)) or not hasattr(poses, "__len__"):
        _fail("poses", f"must be a list of vertex_count rows of x, y, z each, not {type(poses).__name__}")
    if len(poses) > MAX_POSES:
        _fail("poses", f"{len(poses)} poses, at most {MAX_POSES} are sent")
    read = []
    for k, pose in enumerate(poses):
        name = f"poses[{k}]"
        flat_pose, _, _ = _table(pose, name, columns=3)
        if _rows(flat_pose, 3, name) != vertex_count:
            _fail(name, f"holds {len(flat_pose) // 3} rows, not one per vertex ({vertex_count})")
        read.append(_as_f32(flat_pose, name, 3))
    return read


def _f32(number):
    return array.array("f", [number])[0]


def _largest_extent(positions):
    """The largest of the mesh's extents along x, y and z, in 32-bit floats."""
    if _np is not None:
        table = positions.reshape(-1, 3)
        return (table.max(axis=0) - table.min(axis=0)).max()
    return max(_f32(max(positions[axis::3]) - min(positions[axis::3])) for axis in range(3))


def _pose_displacements(poses, positions):
    """Each pose as the vertices' displacement from the given positions over
    the mesh's largest extent, as qova-lod-mesh sends a skinned part's poses:
    the same cost as the posed places, without the precision a mesh far from
    the origin would take. None when the mesh has no extent."""
    extent = _largest_extent(positions)
    if not extent > 0:
        return None
    if _np is not None:
        to_unit = _np.float32(1.0) / extent
        return [(pose - positions) * to_unit for pose in poses]
    to_unit = _f32(1.0 / extent)
    shifted = [array.array("f", [a - b for a, b in zip(pose, positions)]) for pose in poses]
    return [array.array("f", [d * to_unit for d in shift]) for shift in shifted]


def _joined_columns(user_values, user_columns, pose_columns, vertex_count):
    """Per vertex: the caller's attributes, then each pose's three values."""
    if _np is not None:
        parts = ([user_values.reshape(vertex_count, user_columns)] if user_columns else []) + \
            [pose.reshape(vertex_count, 3) for pose in pose_columns]
        return _np.hstack(parts).astype(_np.float32).reshape(-1)
    joined = array.array("f")
    for v in range(vertex_count):
        if user_columns:
            joined.extend(user_values[v * user_columns:(v + 1) * user_columns])
        for pose in pose_columns:
            joined.extend(pose[3 * v:3 * v + 3])
    return joined


def _lock_flags(vertex_lock, vertex_count):
    """The caller's lock byte per vertex, each 0 to 3 (True counts as 1)."""
    name = "vertex_lock"
    if _np is not None:
        try:
            table = _np.asarray(vertex_lock)
        except (ValueError, TypeError) as error:
            _fail(name, f"cannot be read as an array ({error})")
        if table.size and table.dtype.kind not in "biu":
            _fail(name, f"must hold integers 0 to 3, not {table.dtype}")
        flat_flags = table.reshape(-1)
        if flat_flags.size != vertex_count:
            _fail(name, f"holds {flat_flags.size} values, not one per vertex ({vertex_count})")
        if flat_flags.size and (int(flat_flags.min()) < 0 or int(flat_flags.max()) > _ALL_VERTEX_FLAGS):
            bad = int(_np.flatnonzero((flat_flags < 0) | (flat_flags > _ALL_VERTEX_FLAGS))[0])
            _fail(name, f"vertex {bad} has {int(flat_flags[bad])}, not 0 to 3")
        return flat_flags.astype(_np.uint8)
    if isinstance(vertex_lock, str) or not hasattr(vertex_lock, "__len__"):
        _fail(name, f"must be a sequence of integers 0 to 3, not {type(vertex_lock).__name__}")
    if len(vertex_lock) != vertex_count:
        _fail(name, f"holds {len(vertex_lock)} values, not one per vertex ({vertex_count})")
    for v, flag in enumerate(vertex_lock):
        if not (_is_integer(flag) or _is_bool(flag)) or not 0 <= flag <= _ALL_VERTEX_FLAGS:
            _fail(name, f"vertex {v} has {flag!r}, not 0 to 3")
    return array.array("B", [int(flag) for flag in vertex_lock])


def _joint_keepers(joints, joint_weights, index_values, vertex_count):
    """For each joint, the vertex the triangles use that it weights most (the
    first of equals): locked, so that no joint is left without a vertex."""
    if (joints is None) != (joint_weights is None):
        raise LodArgumentError("joints, joint_weights: give both or neither")
    flat_joints, columns, _ = _table(joints, "joints", integers=True)
    if columns is None:  # flat: as many per vertex as the count says
        columns = len(flat_joints) // vertex_count if len(flat_joints) % vertex_count == 0 else None
    if not columns or len(flat_joints) != vertex_count * columns:
        _fail("joints", f"holds {len(flat_joints)} values, not {vertex_count} rows (one per vertex)")
    flat_weights, _, _ = _table(joint_weights, "joint_weights", columns=columns)
    if len(flat_weights) != len(flat_joints):
        _fail("joint_weights", f"holds {len(flat_weights)} values, not the joints' {len(flat_joints)}")
    weights = _as_f32(flat_weights, "joint_weights", columns)
    if _np is not None:
        joint_ids = _np.asarray(flat_joints).astype(_np.int64)
        if joint_ids.size and int(joint_ids.min()) < 0:
            _fail("joints", f"joint {int(joint_ids.min())} is negative")
        used = _np.zeros(vertex_count, dtype=bool)
        used[index_values] = True
        vertex_of = _np.repeat(_np.arange(vertex_count), columns)
        candidate = used[vertex_of] & (weights > 0)
        vertex_of, joint_ids, weights = vertex_of[candidate], joint_ids[candidate], weights[candidate]
        if not vertex_of.size:
            return []
        order = _np.lexsort((vertex_of, -weights, joint_ids))
        sorted_joints = joint_ids[order]
        first = _np.concatenate(([True], sorted_joints[1:] != sorted_joints[:-1]))
        return [int(v) for v in vertex_of[order][first]]
    for joint in flat_joints:
        if joint < 0:
            _fail("joints", f"joint {joint} is negative")
    used = set(index_values)
    best = {}
    for v in range(vertex_count):
        if v not in used:
            continue
        for k in range(v * columns, (v + 1) * columns):
            joint, weight = flat_joints[k], weights[k]
            if weight > 0 and (joint not in best or weight > best[joint][0]):
                best[joint] = (weight, v)
    return [v for _, v in best.values()]


def _check_bool(name, value):
    if not _is_bool(value):
        _fail(name, f"must be True or False, not {value!r}")


def _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
             lock_border, regularize, vertex_lock=None, permissive=False, prune=False, poses=None,
             pose_weight=3.0, joints=None, joint_weights=None, target_triangles=None, move_vertices=False):
    flat_positions, _, _ = _table(positions, "positions", columns=3)
    vertex_count = _rows(flat_positions, 3, "positions")
    _check_limit("positions", "vertices", vertex_count, _MIN_VERTICES, _MAX_VERTICES)

    flat_indices, _, indices_as_rows = _table(indices, "indices", columns=3, integers=True)
    index_count = len(flat_indices)
    _check_limit("indices", "indices", index_count, _MIN_INDICES, _MAX_INDICES)
    if index_count % 3 != 0:
        _fail("indices", f"{index_count} indices is not a whole number of triangles")

    flat_attributes, user_columns, flat_weights = _user_attributes(attributes, weights, vertex_count)
    pose_values = _read_poses(poses, vertex_count)
    if not _is_real(pose_weight) or not math.isfinite(pose_weight) or pose_weight < 0:
        _fail("pose_weight", f"must be a number of at least 0, not {pose_weight!r}")
    if pose_weight == 0:  # weighted 0 a pose counts for nothing: it is not sent
        pose_values = []
    if user_columns + 3 * len(pose_values) > _MAX_ATTRIBUTES:
        _fail("poses", f"{len(pose_values)} poses beside {user_columns} attributes make "
              f"{user_columns + 3 * len(pose_values)} per vertex, the filter takes at most {_MAX_ATTRIBUTES}")

    target = _target_index_count(ratio, target_index_count, target_triangles, index_count)
    if not _is_real(target_error) or not math.isfinite(target_error) or not 0 <= target_error <= 1:
        _fail("target_error", f"must be a number from 0 to 1, not {target_error!r}")
    for name, value in (("lock_border", lock_border), ("regularize", regularize), ("permissive", permissive),
                        ("prune", prune), ("move_vertices", move_vertices)):
        _check_bool(name, value)

    position_values = _as_f32(flat_positions, "positions", 3)
    if pose_values:
        pose_values = _pose_displacements(pose_values, position_values) or []
    if user_columns:
        user_values = _as_f32(flat_attributes, "attributes", user_columns)
        weight_values = _as_f32(flat_weights, "weights", 1, unit="weight")
    else:
        user_values, weight_values = None, _as_f32([], "weights", 1, unit="weight")
    if user_columns and any(w < 0 for w in weight_values):
        _fail("weights", "must not be negative")
    if pose_values:
        weight_values = _as_f32(list(weight_values) + [pose_weight] * (3 * len(pose_values)), "weights", 1,
                                unit="weight")
    own_columns = user_columns  # what a moved answer gives back: the caller's columns, not poses or the filler
    if not user_columns and not pose_values:
        # One constant attribute with weight 1: positions alone decide.
        user_columns, user_values = 1, _as_f32([0.0] * vertex_count, "attributes", 1)
        weight_values = _as_f32([1.0], "weights", 1, unit="weight")
    if not any(w > 0 for w in weight_values):
        _fail("weights", "at least one must be above 0")
    attribute_count = user_columns + 3 * len(pose_values)
    attribute_values = _joined_columns(user_values, user_columns, pose_values, vertex_count) if pose_values \
        else user_values
    index_values = _as_u32_indices(flat_indices, vertex_count)

    extended = vertex_lock is not None or joints is not None or joint_weights is not None or permissive or prune or \
        bool(move_vertices)
    flags = None
    if extended:
        flags = _lock_flags(vertex_lock, vertex_count) if vertex_lock is not None else \
            array.array("B", bytes(vertex_count))
        if joints is not None or joint_weights is not None:
            for v in _joint_keepers(joints, joint_weights, index_values, vertex_count):
                flags[v] |= VERTEX_LOCK

    options = ((_OPTION_LOCK_BORDER if lock_border else 0) | (_OPTION_REGULARIZE if regularize else 0) |
               (_OPTION_PERMISSIVE if permissive else 0) | (_OPTION_PRUNE if prune else 0) |
               (_OPTION_MOVE_VERTICES if move_vertices else 0))
    header = _HEADER.pack(_EXT_MAGIC if extended else _MAGIC, _VERSION, vertex_count, index_count, attribute_count,
                          target, options, float(target_error))
    pieces = [header, _wire_bytes(position_values), _wire_bytes(attribute_values), _wire_bytes(weight_values),
              _wire_bytes(index_values)]
    if extended:
        pieces.append(_wire_bytes(flags))
    return _Request(b"".join(pieces), vertex_count, index_count, indices_as_rows, extended, bool(move_vertices),
                    attribute_count, own_columns)


def encode_request(positions: Values, indices: Indices, attributes: Optional[Values] = None,
                   weights: Optional[Sequence[float]] = None, *, ratio: Optional[float] = None,
                   target_index_count: Optional[int] = None, target_triangles: Optional[int] = None,
                   target_error: float = 1.0, lock_border: bool = False, regularize: bool = False,
                   vertex_lock: Optional[Indices] = None, permissive: bool = False, prune: bool = False,
                   poses: Optional[Sequence[Values]] = None, pose_weight: float = 3.0,
                   joints: Optional[Indices] = None, joint_weights: Optional[Values] = None,
                   move_vertices: bool = False) -> bytes:
    """The request bytes simplify() would send, after the same checks."""
    return _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
                    lock_border, regularize, vertex_lock, permissive, prune, poses, pose_weight, joints,
                    joint_weights, target_triangles, move_vertices).data


# --- The response -----------------------------------------------------------


def decode_response(data: bytes, vertex_count: int,
                    index_count: int) -> Tuple[Union["numpy.ndarray[Any, Any]", "array.array[int]"],
                                               Union[float, "numpy.floating[Any]"]]:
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


def simplify(positions: Values, indices: Indices, attributes: Optional[Values] = None,
             weights: Optional[Sequence[float]] = None, *, ratio: Optional[float] = None,
             target_index_count: Optional[int] = None, target_triangles: Optional[int] = None,
             target_error: float = 1.0, lock_border: bool = False, regularize: bool = False,
             timeout: Optional[float] = _DEFAULT_TIMEOUT_SECONDS, filter: Optional[PathLike] = None,
             vertex_lock: Optional[Indices] = None, permissive: bool = False, prune: bool = False,
             poses: Optional[Sequence[Values]] = None, pose_weight: float = 3.0, joints: Optional[Indices] = None,
             joint_weights: Optional[Values] = None, ext_filter: Optional[PathLike] = None,
             move_vertices: bool = False) -> LodResult:
    """Simplifies a triangle mesh with the filter; returns LodResult(indices, error).

    positions: vertex_count rows of x, y, z (or those values flat).
    indices: triangles, three vertex indices each (rows of 3 or flat).
    attributes: vertex_count rows of 1 to 32 values (normals, UVs...), or None
        for positions alone; weights: one per attribute column (default 1 each).
    ratio: share of triangles to keep, above 0 and at most 1; or
        target_triangles: how many triangles to keep, 1 to the triangle count; or
        target_index_count: the same times 3 (a multiple of 3 from 3 to the
        index count). Exactly one of the three.
    target_error: the largest error allowed, 0 to 1, relative to the mesh size.
    lock_border: keep vertices on open borders; regularize: light regularization.
    timeout: seconds to wait for the filter, 600 by default like qova-lod-mesh's
        (None waits as long as it takes). On timeout, and when the filter
        writes more than the longest response the request allows, the filter
        and every process it started are killed.
    filter: path of qova-character-lod (default: the one QOVA_FILTER names,
        else inside or beside this package, then PATH; the package carries
        no programs, so install the filter or name it).

    For a skinned mesh, what qova-lod-mesh does:
    poses: up to 4 tables of vertex_count rows of x, y, z, the mesh posed
        (say at a few animation frames); each is sent as three more
        attributes, the displacement from `positions` over the mesh's
        largest extent, weighted pose_weight (3.0 by default).
    joints, joint_weights: vertex_count rows of joint numbers and their
        weights (as many per vertex as the skin has); each joint's most
        weighted vertex is locked, so no joint is left without a vertex.
    vertex_lock: one flag per vertex, VERTEX_LOCK (1: stays, never
        collapsed) and/or VERTEX_PROTECT (2: with permissive, its attribute
        seam is kept); 0 for the rest.
    permissive: collapses may cross attribute seams (except protected ones);
    prune: small disconnected pieces may be removed.
    move_vertices: the library may also move each kept vertex to where it
        serves the level best and blend its attributes to match (what
        qova-lod-mesh does unless --exact). The indices are still into the
        vertices given, which are not changed; the moved places and
        attributes of the vertices the level uses are in the result's
        `moved`. False by default: the vertices are kept exactly as given.
    With vertex_lock, joints, permissive, prune or move_vertices the request is the extended
    one and runs qova-character-lod-ext: ext_filter, else the program
    QOVA_EXT_FILTER names, else beside the filter, else inside or beside this
    package, then PATH. Poses alone need only the filter.

    The indices come back in the shape they were given: given as rows, as
    rows of 3 (a numpy uint32 (n, 3) array, or without numpy a TriangleRows:
    the same len() and row indexing); given flat, flat (a numpy uint32 array,
    or without numpy an array.array of unsigned 32-bit integers). The error
    comes as a numpy float32 or a float. compact() renumbers the indices onto
    the vertices they use. Raises LodArgumentError before running anything when an argument is
    unusable, LodTimeoutError on timeout, LodVanishedError when the simplifier
    would leave no triangle of the mesh, and LodError for every other failure
    (an over-long response among them),
    with the filter's own line in filter_line when it refused the request.
    """
    request = _prepare(positions, indices, attributes, weights, ratio, target_index_count, target_error,
                       lock_border, regularize, vertex_lock, permissive, prune, poses, pose_weight, joints,
                       joint_weights, target_triangles, move_vertices)
    if timeout is not None and (not _is_real(timeout) or not math.isfinite(timeout) or timeout <= 0):
        _fail("timeout", f"must be a number of seconds above 0, or None, not {timeout!r}")
    path = _ext_filter_path(ext_filter, filter) if request.extended else _filter_path(filter)

    # The longest response this request allows: a header and every index
    # kept, and for moved vertices every vertex those indices can name.
    if request.moved:
        from ._moved import decode_moved_response, max_moved_response_bytes, moved_vertices  # it imports this module
        max_response_bytes = max_moved_response_bytes(request.vertex_count, request.index_count,
                                                      request.attribute_count)
    else:
        max_response_bytes = _RESPONSE_HEADER.size + 4 * request.index_count
    status, output, messages = _run_filter(path, request.data, max_response_bytes, timeout)

    if status == 2:
        line = _last_line(messages)
        if line in _VANISHED_LINES:
            raise LodVanishedError(f"no triangle would be left: {line}", filter_line=line)
        raise LodError(line or f"{path} failed with status 2 and no message", filter_line=line or None)
    if status != 0:
        how = f"was ended by signal {-status}" if status < 0 else f"ended with status {status}"
        line = _last_line(messages)
        raise LodError(f"{path} {how}" + (f": {line}" if line else ""))

    moved = None
    if request.moved:
        result, error, vertices, places, values = decode_moved_response(
            output, request.vertex_count, request.index_count, request.attribute_count)
        moved = moved_vertices(vertices, places, values, request.attribute_count, request.user_columns)
    else:
        result, error = decode_response(output, request.vertex_count, request.index_count)
    if request.indices_as_rows:
        result = TriangleRows(result) if isinstance(result, array.array) else result.reshape(-1, 3)
    return LodResult(result, error, moved)
