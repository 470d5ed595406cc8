"""The shapes callers give and get: tables of numbers, paths, triangle rows
and simplify()'s result."""

import array
import operator
import os
from typing import TYPE_CHECKING, Any, Iterator, List, NamedTuple, Optional, Protocol, Sequence, Tuple, Union, overload

from ._common import LodArgumentError

if TYPE_CHECKING:
    import numpy

    from ._moved import MovedVertices


class ArrayLike(Protocol):
    """What numpy.asarray reads as it is: a numpy array and the like."""

    def __array__(self, *args: Any, **kwargs: Any) -> Any: ...


# A table of numbers, as rows of k values or the values flat: a numpy array,
# a list of tuples, an array.array...
Values = Union[Sequence[float], Sequence[Sequence[float]], ArrayLike]
Indices = Union[Sequence[int], Sequence[Sequence[int]], ArrayLike]
PathLike = Union[str, "os.PathLike[str]"]


class TriangleRows(Sequence[Tuple[int, int, int]]):
    """Triangles as rows of three vertex indices, what simplify() returns for
    indices given as rows when numpy is not installed: like numpy's (n, 3)
    array, len() is the triangle count, [k] the k-th triangle (a 3-tuple) and
    shape (n, 3). The values themselves are in `flat`, an array.array of
    unsigned 32-bit integers."""

    __slots__ = ("flat",)

    def __init__(self, flat: "array.array[int]") -> None:
        if len(flat) % 3 != 0:
            raise LodArgumentError(f"indices: {len(flat)} values is not a whole number of triangles")
        self.flat = flat

    def __len__(self) -> int:
        return len(self.flat) // 3

    @overload
    def __getitem__(self, index: int) -> Tuple[int, int, int]: ...

    @overload
    def __getitem__(self, index: slice) -> "TriangleRows": ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Tuple[int, int, int], "TriangleRows"]:
        if isinstance(index, slice):
            picked = array.array(self.flat.typecode)
            for row in range(len(self))[index]:
                picked.extend(self.flat[3 * row:3 * row + 3])
            return TriangleRows(picked)
        row = operator.index(index)
        count = len(self)
        if row < 0:
            row += count
        if not 0 <= row < count:
            raise IndexError(f"triangle {index} of {count}")
        a, b, c = self.flat[3 * row:3 * row + 3]
        return a, b, c

    def __iter__(self) -> Iterator[Tuple[int, int, int]]:
        values = self.flat
        for k in range(0, len(values), 3):
            yield values[k], values[k + 1], values[k + 2]

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TriangleRows):
            return self.flat == other.flat
        if isinstance(other, (list, tuple)):
            return len(other) == len(self) and all(tuple(row) == mine for row, mine in zip(other, self))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # equal by value and changeable, like a list

    @property
    def shape(self) -> Tuple[int, int]:
        return len(self), 3

    def tolist(self) -> List[List[int]]:
        return [list(row) for row in self]

    def __repr__(self) -> str:
        return f"TriangleRows({self.tolist()!r})"


# The indices simplify() returns: a numpy uint32 array (rows of 3 or flat),
# or without numpy TriangleRows (rows) or a flat array.array.
IndexArray = Union["numpy.ndarray[Any, Any]", TriangleRows, "array.array[int]"]


class _IndicesAndError(NamedTuple):
    indices: IndexArray
    error: Union[float, "numpy.floating[Any]"]


class LodResult(_IndicesAndError):
    """simplify()'s answer: the kept triangles' indices into the vertices
    given, and the error reached, relative to the mesh size (a numpy float32
    with numpy, a float without). It unpacks as (indices, error).

    moved: with move_vertices=True, the vertices the indices use where the
    library moved them (a MovedVertices); None otherwise. It is an attribute,
    not a third item, so `indices, error = simplify(...)` holds either way.
    """

    moved: Optional["MovedVertices"] = None

    def __new__(cls, indices: IndexArray, error: Union[float, "numpy.floating[Any]"],
                moved: Optional["MovedVertices"] = None) -> "LodResult":
        result = super().__new__(cls, indices, error)
        if moved is not None:
            result.moved = moved
        return result

    def _replace(self, **changes: Any) -> "LodResult":
        moved = changes.pop("moved", self.moved)
        return LodResult(*super()._replace(**changes), moved=moved)
