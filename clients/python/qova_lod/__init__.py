"""Python client of the qova-character-lod filter.

    from qova_lod import simplify
    indices, error = simplify(positions, indices, ratio=0.25)

Whole model files go through the mesh tool, qova-lod-mesh:

    from qova_lod import lod_file, lod_folder
    report = lod_file("hero.glb", "hero_lods.glb", lods=[0.5, 0.25])

Levels whose kept vertices may move (qova-lod-mesh's default), through
qova-character-lod-ext:

    result = simplify(positions, indices, uvs, ratio=0.25, move_vertices=True)
    result.moved.vertices, result.moved.positions, result.moved.attributes

A level's triangles onto just the vertices they use, with the remap:

    from qova_lod import compact
    level = compact(simplify(positions, triangles, target_triangles=5000), positions, uvs=uvs)

Each call packs one request, runs the filter as a child process and checks its
response. Arguments are checked before the filter runs. numpy arrays come back
when numpy is installed, the standard library's arrays otherwise, in the same
shapes. The filter is not part of this package: find_filter() says where it
is looked for (QOVA_FILTER, inside or beside the package, PATH).
"""

from ._client import (
    EXT_FILTER_NAME,
    EXT_FILTER_VARIABLE,
    FILTER_NAME,
    FILTER_VARIABLE,
    MAX_POSES,
    VERTEX_LOCK,
    VERTEX_PROTECT,
    ArrayLike,
    IndexArray,
    Indices,
    LodArgumentError,
    LodError,
    LodResult,
    LodTimeoutError,
    LodVanishedError,
    TriangleRows,
    Values,
    decode_response,
    encode_request,
    find_ext_filter,
    find_filter,
    simplify,
)
from ._compact import UNUSED, Compacted, compact
from ._moved import MovedVertices, decode_moved_response
from .files import (
    FileReport,
    LevelReport,
    LodToolError,
    MeshReport,
    RunReport,
    Totals,
    find_tool,
    lod_file,
    lod_folder,
    merge_reports,
    read_report,
)

__all__ = [
    "EXT_FILTER_NAME",
    "EXT_FILTER_VARIABLE",
    "FILTER_NAME",
    "FILTER_VARIABLE",
    "MAX_POSES",
    "UNUSED",
    "VERTEX_LOCK",
    "VERTEX_PROTECT",
    "ArrayLike",
    "Compacted",
    "IndexArray",
    "Indices",
    "LodArgumentError",
    "LodError",
    "LodResult",
    "LodTimeoutError",
    "LodVanishedError",
    "MovedVertices",
    "TriangleRows",
    "Values",
    "compact",
    "decode_moved_response",
    "decode_response",
    "encode_request",
    "find_ext_filter",
    "find_filter",
    "simplify",
    "FileReport",
    "LevelReport",
    "LodToolError",
    "MeshReport",
    "RunReport",
    "Totals",
    "find_tool",
    "lod_file",
    "lod_folder",
    "merge_reports",
    "read_report",
]

# Errors and results print as qova_lod's, where callers import them from.
for _public in (LodError, LodArgumentError, LodTimeoutError, LodVanishedError, LodResult, LodToolError, RunReport,
                FileReport, MeshReport, LevelReport, Totals, TriangleRows, Compacted, MovedVertices, ArrayLike):
    _public.__module__ = __name__
del _public
