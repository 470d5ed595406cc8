"""What a typed caller writes: checked with mypy --strict (test_typing.py), never run.

Each call goes through the package's public names only; a signature left
without hints, or a hint that does not fit what the package returns, fails
the check.
"""

from typing import List, Optional, Sequence, Tuple

import qova_lod
from qova_lod import (Compacted, LodResult, MovedVertices, RunReport, TriangleRows, compact, encode_request,
                      simplify)


def one_level(positions: Sequence[Tuple[float, float, float]], triangles: List[Tuple[int, int, int]]) -> int:
    result: LodResult = simplify(positions, triangles, target_triangles=100, lock_border=True, timeout=30.0)
    level: Compacted = compact(result, positions, uvs=[(0.0, 0.0)] * len(positions))
    count = len(level.indices)
    rows: TriangleRows = TriangleRows(level.new_to_old)
    request: bytes = encode_request(positions, triangles, ratio=0.5, vertex_lock=[0] * len(positions))
    error: float = float(result.error)
    moved: Optional[MovedVertices] = simplify(positions, triangles, ratio=0.5, move_vertices=True).moved
    carried = len(moved.vertices) if moved is not None else 0
    return len(result.indices) + count + len(rows) + len(request) + int(error) + carried


def files(path: str) -> int:
    report: RunReport = qova_lod.lod_file(path, path + ".lods.glb", lods=[0.5, 0.25])
    merged: RunReport = qova_lod.merge_reports([path], report=None)
    found = qova_lod.find_filter()
    tool = qova_lod.find_tool()
    return report.totals.files + merged.totals.files + len(found or "") + len(tool or "")


def cluster(client: object) -> int:
    from qova_lod import distributed

    report: RunReport = distributed.lod_folder(client, "in", "out", ratio=0.5)
    return report.totals.written + distributed.main(["--scheduler", "tcp://x:1", "in", "out"])
