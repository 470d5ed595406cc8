"""Where two parts of a model meet along open borders, and how wide a crack a level
leaves between them there (measure.py's seam gap)."""
import numpy as np
from scipy.spatial import cKDTree

kMeetingShare = 1e-5
kSeamSamplesPerEdge = 8


def border_edges(tris, diagonal):
    """The open-border edges (n,2,3) of a triangle soup: edges one triangle has, with
    corners matched by position (to a millionth of the diagonal of rounding)."""
    corners = tris.reshape(-1, 3)
    _, ids = np.unique(np.round(corners / (1e-6 * diagonal)), axis=0, return_inverse=True)
    ids = ids.reshape(-1, 3)
    edges = np.concatenate([ids[:, [0, 1]], ids[:, [1, 2]], ids[:, [2, 0]]])
    ends = np.concatenate([np.arange(len(ids))[:, None] * 3 + [[0, 1]], np.arange(len(ids))[:, None] * 3 + [[1, 2]],
                           np.arange(len(ids))[:, None] * 3 + [[2, 0]]])
    keep = edges[:, 0] != edges[:, 1]
    edges, ends = np.sort(edges[keep], 1), ends[keep]
    _, first, counts = np.unique(edges, axis=0, return_index=True, return_counts=True)
    return corners[ends[first[counts == 1]]]


def meeting_seams(parts, diagonal):
    """For each two parts whose open borders meet (corners within 1e-5 of the diagonal, as
    the tool decides it), the points along the border edges of the first that lie there."""
    borders = {key: border_edges(tris, diagonal) for key, tris in parts.items()}
    seams = {}
    keys = sorted(borders)
    for i, a in enumerate(keys):
        for b in keys[i + 1:]:
            if not len(borders[a]) or not len(borders[b]):
                continue
            tree = cKDTree(borders[b].reshape(-1, 3))
            near = tree.query(borders[a].reshape(-1, 3))[0].reshape(-1, 2) <= kMeetingShare * diagonal
            shared = borders[a][near.all(1)]
            if len(shared):
                u = np.arange(kSeamSamplesPerEdge + 1) / kSeamSamplesPerEdge
                seams[(a, b)] = (shared[:, None, 0] * (1 - u)[:, None] + shared[:, None, 1] * u[:, None]).reshape(-1, 3)
    return seams


def point_segment_closest(p, edges):
    """For points p (n,3), the closest point on the nearest of edges (m,2,3)."""
    start, span = edges[:, 0], edges[:, 1] - edges[:, 0]
    length = np.einsum("ij,ij->i", span, span)
    best, where = np.full(len(p), np.inf), np.zeros_like(p)
    for chunk in range(0, len(edges), 512):
        s, d, l2 = start[chunk:chunk + 512], span[chunk:chunk + 512], length[chunk:chunk + 512]
        t = np.einsum("pmk,mk->pm", p[:, None] - s[None], d) / np.where(l2 > 0, l2, 1.0)
        foot = s[None] + np.clip(t, 0, 1)[..., None] * d[None]
        gap = np.linalg.norm(p[:, None] - foot, axis=2)
        k = gap.argmin(1)
        nearer = gap[np.arange(len(p)), k] < best
        best = np.where(nearer, gap[np.arange(len(p)), k], best)
        where[nearer] = foot[np.arange(len(p)), k][nearer]
    return best, where


def seam_gap(seams, level_parts, diagonal):
    """The widest crack between two parts that met in the original: along each seam, the
    level's border of one part at its nearest point to the seam, and how far that point
    lies from the other part's border (both ways). 0 where both keep one shared curve;
    None where the original has no such seam or a level lost a part's border there."""
    widest = None
    for (a, b), points in seams.items():
        if a not in level_parts or b not in level_parts:
            return None
        edges_a, edges_b = border_edges(level_parts[a], diagonal), border_edges(level_parts[b], diagonal)
        if not len(edges_a) or not len(edges_b):
            return None
        _, on_a = point_segment_closest(points, edges_a)
        _, on_b = point_segment_closest(points, edges_b)
        crack = max(point_segment_closest(on_a, edges_b)[0].max(), point_segment_closest(on_b, edges_a)[0].max())
        widest = crack if widest is None else max(widest, crack)
    return widest
