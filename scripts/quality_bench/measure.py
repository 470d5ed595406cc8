#!/usr/bin/env python3
"""Surface deviation of simplified glTF models from their original, at rest and posed.

usage: measure.py [--jobs N] ORIGINAL.glb LEVEL.glb [LEVEL.glb ...] > figures.json
       measure.py --self-test

Rest: every mesh as stored, placed by its node's world matrix; a skinned mesh
by its skin at the nodes' stored transforms (their bind pose where the file's
rest and bind agree). Posed: the original's first animation at the middle of
its time span, or, with no animation, a fixed rotation of up to 35 degrees per
joint seeded by the joint's name. The pose is taken from the ORIGINAL and
carried to each level by node name as a world-space change per node (posed
world times inverse rest world), so every tool's output bends exactly the same
way whatever it did to the animation's keys or to the joints' local frames.
A tool that stores a different rest pose (Blender writes the bind pose as the
rest where a file's stored rest differs from it) is measured against the
original's stored rest, and that change alone shows as deviation.

Distance: area-weighted random samples (fixed seed) on both surfaces; for each,
the exact distance to the nearest triangle of the other surface. Every triangle
is covered with points densely enough that none of its points is farther than
"reach" from one of them (about 100,000 points in all), in a KD-tree. The
triangles of a sample's nearest points give an upper bound U; where a triangle
not among them could still be nearer than U, every triangle whose bounding box
comes within U is tested too (found through a KD-tree over box centres, the
largest 3% of triangles always), each with an exact point-to-triangle distance,
so the nearest triangle is never missed. Mean of the two directions' means, and
the largest sample distance (a lower bound of the Hausdorff distance), both as
a share of the original's rest bounding-box diagonal.

Joints lost: a joint (by name) that weights some used vertex of the original by
more than 0.05 and no used vertex of the level by more than 0.05.

Shading: at the original's samples, the angle between its interpolated vertex
normal and the level's interpolated normal at the sample's nearest point of the
level (normals carried by each vertex's skinning matrix, at rest and posed),
mean and 95th percentile in degrees; none where either file lacks NORMAL.

Seam gap (seams.py): where two parts (primitives, by material) of the original
meet along open borders, the widest crack the level leaves between them there,
as a share of the diagonal; none for a model without such a seam.
"""
import collections
import json
import multiprocessing
import os
import sys
import zlib

import numpy as np

try:
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit("measure.py needs scipy (Debian's python3-scipy)")

import gltf_io
from gltf_io import GltfError
from seams import meeting_seams, seam_gap

kSamples = 30000
kDenseTarget = 100000
kSampleSeed = 20261221
kJointWeightFloor = 0.05
kMaxSeededDegrees = 35.0
kNeighbours = 8
kSearchSlack = 1.0
kUsualShare = 0.97

# What load_surfaces gives: triangles (n,3,3) at rest and posed, their corners' unit
# normals (None when some primitive has none), the names of the joints weighting the
# used vertices, and the rest triangles of each part (primitive) by its key.
Surfaces = collections.namedtuple("Surfaces", "rest posed rest_normals posed_normals joints parts")


# -- posing ----------------------------------------------------------------

def _sample_channel(times, values, interpolation, t, path):
    if times.size == 1 or t <= times[0]:
        k, u = 0, 0.0
    elif t >= times[-1]:
        k, u = times.size - 1, 0.0
    else:
        k = int(np.searchsorted(times, t, side="right")) - 1
        u = (t - times[k]) / (times[k + 1] - times[k])
    if interpolation == "CUBICSPLINE":
        keys = values.reshape(times.size, 3, -1)
        if u == 0.0:
            return _normalized(keys[k, 1], path)
        dt = times[k + 1] - times[k]
        p0, m0, p1, m1 = keys[k, 1], keys[k, 2] * dt, keys[k + 1, 1], keys[k + 1, 0] * dt
        u2, u3 = u * u, u * u * u
        value = (2 * u3 - 3 * u2 + 1) * p0 + (u3 - 2 * u2 + u) * m0 + (-2 * u3 + 3 * u2) * p1 + (u3 - u2) * m1
        return _normalized(value, path)
    if interpolation == "STEP" or u == 0.0:
        return values[k]
    a, b = values[k], values[k + 1]
    if path == "rotation":
        if np.dot(a, b) < 0:
            b = -b
        return _normalized(a * (1 - u) + b * u, path)
    return a * (1 - u) + b * u


def _normalized(value, path):
    if path != "rotation":
        return value
    n = np.linalg.norm(value)
    return value / n if n > 0 else np.array([0, 0, 0, 1.0])


def animation_pose(gltf):
    """Node overrides at the middle of the first animation, and a label; None without one."""
    animations = gltf.doc.get("animations", [])
    if not animations:
        return None
    animation = animations[0]
    samplers = animation["samplers"]
    inputs = [gltf.accessor(s["input"])[:, 0].astype(np.float64) for s in samplers]
    spans = [x for x in inputs if x.size]
    if not spans:
        return None
    start, end = min(x[0] for x in spans), max(x[-1] for x in spans)
    t = 0.5 * (start + end)
    overrides = {}
    for channel in animation["channels"]:
        target = channel["target"]
        path = target.get("path")
        if "node" not in target or path not in ("translation", "rotation", "scale"):
            continue
        sampler = samplers[channel["sampler"]]
        times = inputs[channel["sampler"]]
        if not times.size:
            continue
        values = gltf.accessor(sampler["output"]).astype(np.float64)
        value = _sample_channel(times, values, sampler.get("interpolation", "LINEAR"), t, path)
        overrides.setdefault(target["node"], {})[path] = np.asarray(value, float)
    label = animation.get("name") or "animation 0"
    return overrides, f"{label} at t={t:.3f}"


def seeded_pose(gltf):
    """A rotation of up to 35 degrees for every joint, seeded by the joint's name."""
    overrides = {}
    joints = sorted({j for skin in gltf.doc.get("skins", []) for j in skin["joints"]})
    for j in joints:
        node = gltf.nodes()[j]
        name = node.get("name", f"#{j}")
        rng = np.random.default_rng(zlib.crc32(name.encode("utf-8")))
        axis = rng.normal(size=3)
        axis /= np.linalg.norm(axis)
        angle = np.radians(rng.uniform(-kMaxSeededDegrees, kMaxSeededDegrees))
        turn = np.append(axis * np.sin(angle / 2), np.cos(angle / 2))
        _, rest, _ = gltf_io.trs(node)
        if "matrix" in node:
            # Keep a matrix node's translation and scale by splitting it once.
            m = np.array(node["matrix"], float).reshape(4, 4).T
            scale = np.linalg.norm(m[:3, :3], axis=0)
            overrides[j] = {"translation": m[:3, 3], "scale": scale,
                            "rotation": quat_multiply_matrix(m[:3, :3] / scale, turn)}
        else:
            overrides[j] = {"rotation": gltf_io.quat_multiply(rest, turn)}
    return overrides, f"seeded joint rotations up to {kMaxSeededDegrees:.0f} degrees"


def quat_multiply_matrix(rotation, turn):
    return gltf_io.quat_multiply(matrix_quat(rotation), turn)


def matrix_quat(m):
    w = np.sqrt(max(0.0, 1 + m[0, 0] + m[1, 1] + m[2, 2])) / 2
    x = np.copysign(np.sqrt(max(0.0, 1 + m[0, 0] - m[1, 1] - m[2, 2])) / 2, m[2, 1] - m[1, 2])
    y = np.copysign(np.sqrt(max(0.0, 1 - m[0, 0] + m[1, 1] - m[2, 2])) / 2, m[0, 2] - m[2, 0])
    z = np.copysign(np.sqrt(max(0.0, 1 - m[0, 0] - m[1, 1] + m[2, 2])) / 2, m[1, 0] - m[0, 1])
    return np.array([x, y, z, w])


class Pose:
    """The original's change of every node's world matrix, by index and by name."""

    def __init__(self, original):
        found = animation_pose(original)
        overrides, self.label = found if found else seeded_pose(original)
        rest = original.world_matrices()
        posed = original.world_matrices(overrides)
        self.by_index = [p @ np.linalg.inv(r) for p, r in zip(posed, rest)]
        self.by_name = {}
        for i, node in enumerate(original.nodes()):
            if "name" in node:
                self.by_name.setdefault(node["name"], self.by_index[i])

    def deltas_for(self, gltf, is_original):
        """Each node's change for this file: its own for the original, by name (or the
        nearest named ancestor's) for a level, none where nothing matches."""
        if is_original:
            return self.by_index, 0
        parent = gltf.parents()
        nodes = gltf.nodes()
        result, unmatched = [], 0
        for i in range(len(nodes)):
            j, steps = i, 0
            while j is not None and nodes[j].get("name") not in self.by_name and steps <= len(nodes):
                j, steps = parent.get(j), steps + 1
            if j is None or nodes[j].get("name") not in self.by_name:
                result.append(np.eye(4))
                unmatched += 1
            else:
                result.append(self.by_name[nodes[j]["name"]])
                unmatched += j != i
        return result, unmatched


# -- the surfaces ------------------------------------------------------------

def _transform(matrices, points):
    """Per-vertex 4x4 matrices (n,4,4) applied to points (n,3)."""
    return np.einsum("nij,nj->ni", matrices[:, :3, :3], points) + matrices[:, :3, 3]


def _transform_normals(matrices, normals):
    """Normals (n,3) carried by per-vertex matrices (n,4,4): by each matrix's inverse
    transpose (its cofactors, which differ only by a positive factor where the matrix keeps
    orientation), made unit length; a zero normal stays zero."""
    m = matrices[:, :3, :3]
    cofactor = np.stack([np.cross(m[:, :, 1], m[:, :, 2]), np.cross(m[:, :, 2], m[:, :, 0]),
                         np.cross(m[:, :, 0], m[:, :, 1])], 2)
    # A mirroring matrix has a negative determinant: its cofactors would turn the normal round.
    orientation = np.sign(np.einsum("ni,ni->n", m[:, :, 0], cofactor[:, :, 0]))
    carried = np.einsum("nij,nj->ni", cofactor, normals) * orientation[:, None]
    return _unit(carried)


def _unit(vectors):
    length = np.linalg.norm(vectors, axis=-1, keepdims=True)
    return np.where(length > 0, vectors / np.where(length > 0, length, 1.0), 0.0)


def _skin_matrices(gltf, primitive, used, joint_matrices):
    """The blended skinning matrix of each used vertex, and the joints weighting each by > 0.05."""
    attributes = primitive["attributes"]
    blended = np.zeros((used.size, 4, 4))
    total = np.zeros(used.size)
    strong = set()
    k = 0
    while f"JOINTS_{k}" in attributes and f"WEIGHTS_{k}" in attributes:
        joints = gltf.accessor(attributes[f"JOINTS_{k}"])[used].astype(np.int64)
        weights = gltf.accessor(attributes[f"WEIGHTS_{k}"])[used].astype(np.float64)
        if weights.shape != joints.shape:
            raise GltfError(f"{gltf.path}: JOINTS_{k} and WEIGHTS_{k} differ in shape")
        if joints.size and joints.max() >= len(joint_matrices):
            raise GltfError(f"{gltf.path}: a vertex names a joint its skin does not have")
        for c in range(joints.shape[1]):
            w = weights[:, c]
            blended += w[:, None, None] * joint_matrices[joints[:, c]]
            total += w
            strong.update(joints[w > kJointWeightFloor, c].tolist())
        k += 1
    return blended, total, strong


def load_surfaces(gltf, deltas):
    """The Surfaces of every triangle primitive in the scene. A part's key is its material's
    name (tools keep materials, not always the order of primitives), else its place."""
    nodes = gltf.nodes()
    rest_world = gltf.world_matrices()
    skins = gltf.doc.get("skins", [])
    meshes = gltf.doc.get("meshes", [])
    rest_parts, posed_parts, joints_used = [], [], set()
    rest_normals, posed_normals, all_normals = [], [], True
    materials = gltf.doc.get("materials", [])
    parts = {}
    for i in gltf.scene_nodes():
        node = nodes[i]
        if "mesh" not in node:
            continue
        skin = skins[node["skin"]] if "skin" in node else None
        if skin is not None:
            joints = skin["joints"]
            if "inverseBindMatrices" in skin:
                ibm = gltf.accessor(skin["inverseBindMatrices"]).reshape(-1, 4, 4).transpose(0, 2, 1)
            else:
                ibm = np.broadcast_to(np.eye(4), (len(joints), 4, 4))
            rest_joint = np.array([rest_world[j] @ ibm[n] for n, j in enumerate(joints)])
            posed_joint = np.array([deltas[j] @ rest_joint[n] for n, j in enumerate(joints)])
        for place, primitive in enumerate(meshes[node["mesh"]]["primitives"]):
            triangles = gltf_io.triangle_indices(gltf, primitive)
            if triangles is None or not len(triangles):
                continue
            used, local = np.unique(triangles, return_inverse=True)
            points = gltf.accessor(primitive["attributes"]["POSITION"])[used].astype(np.float64)
            local = local.reshape(-1, 3)
            weighted = skin is not None and "JOINTS_0" in primitive["attributes"]
            if weighted:
                rest_m, total, strong = _skin_matrices(gltf, primitive, used, rest_joint)
                posed_m, _, _ = _skin_matrices(gltf, primitive, used, posed_joint)
                ok = total > 1e-8
                scale = np.where(ok, 1.0 / np.where(ok, total, 1.0), 0.0)
                rest_m *= scale[:, None, None]
                posed_m *= scale[:, None, None]
                # A vertex no joint weights stays with the mesh's node.
                rest_m[~ok] = rest_world[i]
                posed_m[~ok] = deltas[i] @ rest_world[i]
                joints_used.update(nodes[joints[j]].get("name", f"#{joints[j]}") for j in strong)
            else:
                rest_m = np.broadcast_to(rest_world[i], (used.size, 4, 4))
                posed_m = np.broadcast_to(deltas[i] @ rest_world[i], (used.size, 4, 4))
            rest_parts.append(_transform(rest_m, points)[local])
            posed_parts.append(_transform(posed_m, points)[local])
            material = primitive.get("material")
            key = materials[material].get("name") if material is not None and material < len(materials) else None
            key = key or f"mesh {node['mesh']} primitive {place}"
            parts[key] = np.concatenate([parts[key], rest_parts[-1]]) if key in parts else rest_parts[-1]
            if "NORMAL" in primitive["attributes"]:
                normals = gltf.accessor(primitive["attributes"]["NORMAL"])[used].astype(np.float64)
                rest_normals.append(_transform_normals(rest_m, normals)[local])
                posed_normals.append(_transform_normals(posed_m, normals)[local])
            else:
                all_normals = False
    if not rest_parts:
        raise GltfError(f"{gltf.path}: no triangles in its scene")
    normals = (np.concatenate(rest_normals), np.concatenate(posed_normals)) if all_normals else (None, None)
    return Surfaces(np.concatenate(rest_parts), np.concatenate(posed_parts), *normals, joints_used, parts)


# -- distances ---------------------------------------------------------------

def _areas(tris):
    return 0.5 * np.linalg.norm(np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]), axis=1)


def surface_samples(tris, count, rng):
    return located_samples(tris, count, rng)[0]


def located_samples(tris, count, rng):
    """Area-weighted sample points, the triangle each lies on and its barycentric weights."""
    areas = _areas(tris)
    if areas.sum() <= 0:
        return tris[:, 0].copy(), np.arange(len(tris)), np.tile([1.0, 0.0, 0.0], (len(tris), 1))
    pick = rng.choice(len(tris), size=count, p=areas / areas.sum())
    r1, r2 = np.sqrt(rng.random(count)), rng.random(count)
    a, b, c = tris[pick, 0], tris[pick, 1], tris[pick, 2]
    points = (1 - r1)[:, None] * a + (r1 * (1 - r2))[:, None] * b + (r1 * r2)[:, None] * c
    return points, pick, np.stack([1 - r1, r1 * (1 - r2), r1 * r2], 1)


def barycentric(points, tris):
    """The weights of points (n,3) lying on triangles (n,3,3); a degenerate triangle's
    point is given to its nearest corner."""
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    v0, v1, v2 = b - a, c - a, points - a
    d00, d01, d11 = (np.einsum("ij,ij->i", x, y) for x, y in ((v0, v0), (v0, v1), (v1, v1)))
    d20, d21 = np.einsum("ij,ij->i", v2, v0), np.einsum("ij,ij->i", v2, v1)
    denom = d00 * d11 - d01 * d01
    ok = denom > 1e-30 * np.maximum(d00 * d11, 1e-300)
    safe = np.where(ok, denom, 1.0)
    v, w = (d11 * d20 - d01 * d21) / safe, (d00 * d21 - d01 * d20) / safe
    weights = np.clip(np.stack([1 - v - w, v, w], 1), 0.0, 1.0)
    corners = np.argmin([np.linalg.norm(points - x, axis=1) for x in (a, b, c)], axis=0)
    weights[~ok] = np.eye(3)[corners[~ok]]
    return weights / weights.sum(1, keepdims=True)


def interpolated_normals(normals, tri_ids, weights):
    return _unit(np.einsum("nk,nkd->nd", weights, normals[tri_ids]))


def normal_angles(a, b):
    """Degrees between unit normals a and b (n,3), and which rows have both."""
    both = (np.linalg.norm(a, axis=1) > 0) & (np.linalg.norm(b, axis=1) > 0)
    cosine = np.clip(np.einsum("ij,ij->i", a, b), -1.0, 1.0)
    return np.degrees(np.arccos(cosine))[both]


def _barycentric_grid(n):
    i, j = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="ij")
    keep = i + j <= n
    u, v = i[keep] / n, j[keep] / n
    return np.stack([1 - u - v, u, v], 1)


def _subdivisions(edges, target):
    """How many ways to split each triangle so that all of them together get about
    target points: one spacing for the whole surface, found by bisection (the count
    falls as the spacing grows), so thin long triangles cannot blow it up."""

    def count(spacing):
        n = np.ceil(edges / spacing)
        return ((n + 1) * (n + 2) / 2).sum()

    low, high = 1e-12 + edges.max() * 1e-7, max(edges.max(), 1e-12)
    for _ in range(60):
        mid = np.sqrt(low * high)
        low, high = (mid, high) if count(mid) > target else (low, mid)
    return np.maximum(np.ceil(edges / high), 1).astype(np.int64)


class Surface:
    """A triangle soup with a KD-tree over points laid densely on every triangle."""

    def __init__(self, tris, normals=None):
        self.tris = tris
        self.normals = normals
        edges = np.stack([np.linalg.norm(tris[:, 1] - tris[:, 0], axis=1),
                          np.linalg.norm(tris[:, 2] - tris[:, 1], axis=1),
                          np.linalg.norm(tris[:, 0] - tris[:, 2], axis=1)], 1).max(1)
        levels = _subdivisions(edges, kDenseTarget)
        points, owners = [], []
        for n in np.unique(levels):
            group = np.nonzero(levels == n)[0]
            grid = _barycentric_grid(int(n))
            points.append(np.einsum("gk,tkd->tgd", grid, tris[group]).reshape(-1, 3))
            owners.append(np.repeat(group, len(grid)))
        self.points = np.concatenate(points)
        self.owners = np.concatenate(owners)
        # Within a triangle split n ways every point lies within longest edge / n of a grid point.
        self.reach = float((edges / levels).max())
        self.tree = cKDTree(self.points)
        self.box_low, self.box_high = tris.min(1), tris.max(1)
        half = 0.5 * np.linalg.norm(self.box_high - self.box_low, axis=1)
        self.small_half = float(np.quantile(half, kUsualShare))
        small = half <= self.small_half
        self.small_ids, self.large_ids = np.nonzero(small)[0], np.nonzero(~small)[0]
        self.centre_tree = cKDTree(0.5 * (self.box_low + self.box_high)[small])

    def distances(self, queries, chunk=4096):
        return self.nearest(queries, chunk)[0]

    def nearest(self, queries, chunk=4096):
        """The distance from each query to the surface, and the triangle it is nearest to."""
        result, owner = np.empty(len(queries)), np.empty(len(queries), np.int64)
        for start in range(0, len(queries), chunk):
            q = queries[start:start + chunk]
            result[start:start + len(q)], owner[start:start + len(q)] = self._nearest(q)
        return result, owner

    def _nearest(self, q):
        """Exact distances: first to the triangles of the nearest dense points, which gives
        an upper bound U. That answer is proven where no other triangle can come nearer
        (each has a dense point within reach of any of its points, and all other points
        lie beyond the last neighbour); elsewhere every triangle whose bounding box lies
        within U is tested as well."""
        k = min(kNeighbours, len(self.points))
        # An approximate search is enough: every other point lies beyond the reported
        # last distance / (1 + eps), and the bound below uses just that.
        near, index = self.tree.query(q, k=k, eps=kSearchSlack)
        near, index = near.reshape(len(q), k), index.reshape(len(q), k)
        best, owner = self._pairs_minimum(q, np.repeat(np.arange(len(q)), k), self.owners[index.reshape(-1)])
        if k == len(self.points):
            return best, owner
        open_rows = np.nonzero(best > near[:, -1] / (1 + kSearchSlack) - self.reach)[0]
        if not open_rows.size:
            return best, owner
        # A triangle within U has its box centre within U + its half diagonal: a ball
        # search over the centres of the usual-sized triangles, every row against the
        # few large ones.
        found = self.centre_tree.query_ball_point(q[open_rows], best[open_rows] + self.small_half)
        sizes = np.fromiter((len(x) for x in found), np.int64, len(found))
        rows = [np.repeat(open_rows, sizes)]
        tris = [self.small_ids[np.concatenate([np.asarray(x, np.int64) for x in found])]]
        if self.large_ids.size:
            rows.append(np.repeat(open_rows, self.large_ids.size))
            tris.append(np.tile(self.large_ids, open_rows.size))
        rows, tris = np.concatenate(rows), np.concatenate(tris)
        gap = np.maximum(self.box_low[tris] - q[rows], 0) + np.maximum(q[rows] - self.box_high[tris], 0)
        keep = np.einsum("ij,ij->i", gap, gap) <= best[rows] ** 2
        more, more_owner = self._pairs_minimum(q, rows[keep], tris[keep])
        nearer = more < best
        return np.where(nearer, more, best), np.where(nearer, more_owner, owner)

    def _pairs_minimum(self, q, rows, tris):
        """Per query row, the least distance over its (row, triangle) pairs and that triangle."""
        best, owner = np.full(len(q), np.inf), np.full(len(q), -1, np.int64)
        if not rows.size:
            return best, owner
        distance = point_triangle_distance(q[rows], self.tris[tris])
        order = np.lexsort((distance, rows))
        rows, tris, distance = rows[order], tris[order], distance[order]
        first = np.ones(rows.size, bool)
        first[1:] = rows[1:] != rows[:-1]
        best[rows[first]], owner[rows[first]] = distance[first], tris[first]
        return best, owner


def point_triangle_distance(p, tri):
    return np.linalg.norm(p - point_triangle_closest(p, tri), axis=1)


def point_triangle_closest(p, tri):
    """The exact closest point to points p (n,3) on triangles tri (n,3,3), by the
    triangle's Voronoi regions (vertices, edges, face)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    ab, ac, ap = b - a, c - a, p - a

    def dot(x, y):
        return np.einsum("ij,ij->i", x, y)

    d1, d2 = dot(ab, ap), dot(ac, ap)
    bp = p - b
    d3, d4 = dot(ab, bp), dot(ac, bp)
    cp = p - c
    d5, d6 = dot(ab, cp), dot(ac, cp)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        closest = a + ab * np.nan_to_num(vb / denom)[:, None] + ac * np.nan_to_num(vc / denom)[:, None]
        cases = [
            ((d4 - d3 >= 0) & (d5 - d6 >= 0) & (va <= 0),
             b + (c - b) * np.nan_to_num((d4 - d3) / ((d4 - d3) + (d5 - d6)))[:, None]),
            ((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * np.nan_to_num(d2 / (d2 - d6))[:, None]),
            ((d6 >= 0) & (d5 <= d6), c),
            ((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * np.nan_to_num(d1 / (d1 - d3))[:, None]),
            ((d3 >= 0) & (d4 <= d3), b),
            ((d1 <= 0) & (d2 <= 0), a),
        ]
    # Later cases take precedence, in the order the regions are tested one by one.
    for mask, point in cases:
        closest = np.where(mask[:, None], point, closest)
    # A degenerate triangle (a segment or a point): its nearest corner where that is nearer.
    flat = ~(np.abs(denom) > 0)
    if flat.any():
        corners = np.stack([a, b, c], 1)
        gaps = np.linalg.norm(p[:, None] - corners, axis=2)
        corner = corners[np.arange(len(p)), gaps.argmin(1)]
        nearer = flat & (gaps.min(1) < np.linalg.norm(p - closest, axis=1))
        closest = np.where(nearer[:, None], corner, closest)
    return closest


def deviation(original, level, rng):
    """Mean (of both directions' means) and max sample distance between two surfaces."""
    mean, top, _ = deviation_and_shading(original, level, rng)
    return mean, top


def deviation_and_shading(original, level, rng):
    """deviation(), and the angles in degrees between the original's interpolated normal
    at its samples and the level's at their nearest points (None where either surface has
    no normals)."""
    points, picks, weights = located_samples(original.tris, kSamples, rng)
    there, nearest = level.nearest(points)
    back = original.distances(surface_samples(level.tris, kSamples, rng))
    angles = None
    if original.normals is not None and level.normals is not None:
        on_level = point_triangle_closest(points, level.tris[nearest])
        theirs = interpolated_normals(level.normals, nearest, barycentric(on_level, level.tris[nearest]))
        angles = normal_angles(interpolated_normals(original.normals, picks, weights), theirs)
    return 0.5 * (there.mean() + back.mean()), max(there.max(), back.max()), angles


# -- the run -----------------------------------------------------------------

# The original's surfaces, set before the workers fork so that they share them.
_original = {}


def measure_level(path):
    rng = np.random.default_rng(kSampleSeed)
    pose, diagonal = _original["pose"], _original["diagonal"]
    try:
        level = gltf_io.Gltf(path)
        level_deltas, unmatched = pose.deltas_for(level, False)
        surfaces = load_surfaces(level, level_deltas)
    except (GltfError, KeyError, ValueError, IndexError) as e:
        return path, {"error": str(e)}
    rest_mean, rest_max, rest_angles = deviation_and_shading(
        _original["rest"], Surface(surfaces.rest, surfaces.rest_normals), rng)
    posed_mean, posed_max, posed_angles = deviation_and_shading(
        _original["posed"], Surface(surfaces.posed, surfaces.posed_normals), rng)
    level_joints = surfaces.joints
    figures = {
        "triangles": int(len(surfaces.rest)),
        "rest_mean": rest_mean / diagonal, "rest_max": rest_max / diagonal,
        "posed_mean": posed_mean / diagonal, "posed_max": posed_max / diagonal,
        "joints_lost": sorted(_original["joints"] - level_joints),
        "nodes_posed_by_ancestor_or_unmatched": unmatched,
    }
    figures.update(shading_figures("rest", rest_angles))
    figures.update(shading_figures("posed", posed_angles))
    gap = seam_gap(_original["seams"], surfaces.parts, diagonal)
    figures["seam_gap"] = None if gap is None else gap / diagonal
    return path, figures


def shading_figures(pose, angles):
    """Mean and 95th percentile of the normal angles in degrees; None for a surface without
    normals (the original's or the level's)."""
    if angles is None or not angles.size:
        return {f"{pose}_normal_mean": None, f"{pose}_normal_p95": None}
    return {f"{pose}_normal_mean": float(angles.mean()), f"{pose}_normal_p95": float(np.percentile(angles, 95))}


def measure(original_path, level_paths, jobs):
    original = gltf_io.Gltf(original_path)
    pose = Pose(original)
    deltas, _ = pose.deltas_for(original, True)
    surfaces = load_surfaces(original, deltas)
    rest, posed, rest_normals, posed_normals, joints = surfaces[:5]
    corners = rest.reshape(-1, 3)
    diagonal = float(np.linalg.norm(corners.max(0) - corners.min(0)))
    if diagonal <= 0:
        raise GltfError(f"{original_path}: its bounding box is a point")
    _original.update(pose=pose, diagonal=diagonal, joints=joints, rest=Surface(rest, rest_normals),
                     posed=Surface(posed, posed_normals), seams=meeting_seams(surfaces.parts, diagonal))
    if jobs > 1 and len(level_paths) > 1:
        with multiprocessing.get_context("fork").Pool(min(jobs, len(level_paths))) as pool:
            levels = dict(pool.map(measure_level, level_paths))
    else:
        levels = dict(map(measure_level, level_paths))
    return {"original": original_path, "triangles": int(len(rest)), "diagonal": diagonal,
            "pose": pose.label, "joints_weighting": len(joints), "has_normals": rest_normals is not None,
            "seam_parts": sorted({k for pair in _original["seams"] for k in pair}),
            "levels": levels}


def self_test():
    """The measure against cases with known answers."""
    rng = np.random.default_rng(1)
    outcomes = []

    def check(name, got, want, tolerance):
        ok = abs(got - want) <= tolerance
        outcomes.append(ok)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {got:.6f} (want {want:.6f} +- {tolerance})")

    # Point-to-triangle against brute force on a fine grid of each triangle.
    tris = rng.normal(size=(200, 3, 3))
    tris[:5, 2] = tris[:5, 0] + 0.5 * (tris[:5, 1] - tris[:5, 0])  # degenerate: a segment
    points = rng.normal(size=(200, 3)) * 2
    grid = _barycentric_grid(300)
    brute = np.array([np.linalg.norm(grid @ t - p, axis=1).min() for t, p in zip(tris, points)])
    exact = point_triangle_distance(points, tris)
    check("point-triangle: largest excess over a 300-way grid", float(np.max(exact - brute)), 0.0, 1e-9)
    check("point-triangle: largest shortfall under the grid", float(np.max(brute - exact)), 0.0, 0.02)

    # Two unit squares 0.01 apart: every distance is 0.01.
    square = np.array([[[0, 0, 0], [1, 0, 0], [1, 1, 0]], [[0, 0, 0], [1, 1, 0], [0, 1, 0]]], float)
    lifted = square + [0, 0, 0.01]
    mean, top = deviation(Surface(square), Surface(lifted), rng)
    check("squares 0.01 apart: mean", mean, 0.01, 1e-9)
    check("squares 0.01 apart: max", top, 0.01, 1e-9)
    # The same square split into 8x8 cells: the same surface, distance 0.
    n = 8
    cells = []
    for i in range(n):
        for j in range(n):
            p = np.array([[i, j, 0], [i + 1, j, 0], [i + 1, j + 1, 0], [i, j + 1, 0]], float) / n
            cells += [p[[0, 1, 2]], p[[0, 2, 3]]]
    mean, top = deviation(Surface(square), Surface(np.array(cells)), rng)
    check("a square and its 128-triangle split: max", top, 0.0, 1e-9)
    # A unit square against its left half: half of the full square's samples lie 0 to 0.5 away
    # (mean 0.25), the half's own samples lie on the square; mean of both directions 0.0625.
    half = square * [0.5, 1, 1]
    mean, top = deviation(Surface(square), Surface(half), rng)
    check("a square and its left half: mean", mean, 0.0625, 0.003)
    check("a square and its left half: max", top, 0.5, 0.005)

    # Shading: a level identical to the original turns no normal.
    up = np.tile([0.0, 0.0, 1.0], (2, 3, 1))
    _, _, angles = deviation_and_shading(Surface(square, up), Surface(square.copy(), up.copy()), rng)
    check("shading: the same square: mean angle", float(angles.mean()), 0.0, 1e-6)
    # A copy tilted by 20 degrees about the x axis through the square's middle, normals turned
    # with it: every nearest point carries the tilted normal.
    tilt = np.radians(20.0)
    turn = np.array([[1, 0, 0], [0, np.cos(tilt), -np.sin(tilt)], [0, np.sin(tilt), np.cos(tilt)]])
    tilted = (square - [0, 0.5, 0]) @ turn.T + [0, 0.5, 0]
    _, _, angles = deviation_and_shading(Surface(square, up), Surface(tilted, up @ turn.T), rng)
    check("shading: a copy tilted 20 degrees: mean angle", float(angles.mean()), 20.0, 1e-6)
    check("shading: a copy tilted 20 degrees: 95th percentile", float(np.percentile(angles, 95)), 20.0, 1e-6)
    # Interpolation: a quad whose corner normals lean +-30 degrees across x, against one flat
    # triangle pair with normals straight up. At x the lean is atan(tan(30) (2x - 1)) (the
    # normalized blend), so the mean over x in [0,1] is its integral.
    lean = np.tan(np.radians(30.0))
    corner_normal = {0.0: _unit(np.array([-lean, 0, 1.0])), 1.0: _unit(np.array([lean, 0, 1.0]))}
    bent = np.array([[corner_normal[x] for x, _, _ in t] for t in square])
    xs = (np.arange(100000) + 0.5) / 100000
    want = float(np.degrees(np.arctan(lean * np.abs(2 * xs - 1))).mean())
    _, _, angles = deviation_and_shading(Surface(square, bent), Surface(square.copy(), up.copy()), rng)
    check("shading: normals leaning +-30 degrees against flat: mean angle", float(angles.mean()), want, 0.1)
    # The split square, normals straight up, against the bent square: the same figure both ways.
    _, _, angles = deviation_and_shading(Surface(np.array(cells), np.tile([0.0, 0.0, 1.0], (len(cells), 3, 1))),
                                         Surface(square, bent), rng)
    check("shading: the split square against the bent one: mean angle", float(angles.mean()), want, 0.1)
    # Normals carried by a mirroring matrix keep facing out of the mirrored surface.
    mirror = np.diag([-1.0, 1.0, 1.0, 1.0])[None]
    carried = _transform_normals(mirror, np.array([[0.6, 0.0, 0.8]]))
    check("shading: a normal carried through a mirror: x", float(carried[0, 0]), -0.6, 1e-12)
    check("shading: a normal carried through a mirror: z", float(carried[0, 2]), 0.8, 1e-12)
    # Two squares side by side share the edge x = 1: no crack while they keep it, the lift of
    # one of them where it pulls away, none measured where the original's parts never met.
    right = square + [1, 0, 0]
    seams = meeting_seams({"left": square, "right": right}, 2.0)
    check("seam gap: two squares keeping their shared edge", seam_gap(seams, {"left": square, "right": right}, 2.0),
          0.0, 1e-12)
    check("seam gap: one square lifted 0.01", seam_gap(seams, {"left": square, "right": right + [0, 0, 0.01]}, 2.0),
          0.01, 1e-9)
    # The left square's edge bent in at its middle (to x = 0.9) against a straight right edge:
    # the widest crack is from the right edge's middle to the bent one, 0.1 / sqrt(1 + 0.2^2).
    bent_left = np.array([[[0, 0, 0], [1, 0, 0], [0.9, 0.5, 0]], [[0, 0, 0], [0.9, 0.5, 0], [0, 1, 0]],
                          [[0.9, 0.5, 0], [1, 1, 0], [0, 1, 0]]], float)
    check("seam gap: a seam bent 0.1 on one side", seam_gap(seams, {"left": bent_left, "right": right}, 2.0),
          0.1 / np.sqrt(1.04), 1e-9)
    apart = meeting_seams({"left": square, "right": square + [1.5, 0, 0]}, 2.5)
    outcomes.append(not apart and seam_gap(apart, {"left": square}, 2.5) is None)
    print(f"{'ok  ' if outcomes[-1] else 'FAIL'} seam gap: parts that never met have no seam")

    # Without normals on either side there is no figure.
    _, _, angles = deviation_and_shading(Surface(square, up), Surface(square.copy()), rng)
    outcomes.append(angles is None)
    print(f"{'ok  ' if angles is None else 'FAIL'} shading: a level without normals gives no figure")
    return outcomes.count(True), outcomes.count(False)


def main(argv):
    if argv[1:] == ["--self-test"]:
        passed, failures = self_test()
        print(f"{passed} passed, {failures} failed")
        return 1 if failures else 0
    args, jobs = argv[1:], os.cpu_count() or 1
    if len(args) > 1 and args[0] == "--jobs":
        if not args[1].isdigit() or int(args[1]) < 1:
            print("measure.py: --jobs takes a whole number above 0", file=sys.stderr)
            return 2
        args, jobs = args[2:], int(args[1])
    if len(args) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        result = measure(args[0], args[1:], jobs)
    except (GltfError, KeyError, ValueError, IndexError) as e:
        print(f"measure.py: {e}", file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
