"""Which bones a level holds, and what to lock when it does not: the same
rule as qova-lod-mesh's for a skinned part. A bone is held when some vertex
of the level weights it at least KEPT_WEIGHT_SHARE of the most it weights any
vertex of the original; its keeper is that strongest vertex, its strongest
triangle the one whose corners it weights most in all.

Weights are each vertex's four strongest bones, renormalized to sum to 1.
This module reads no Blender data, so the level threads may use it.
"""

import numpy as np

# A vertex's lock byte in the extended request.
VERTEX_LOCK = 0x01
# Influences per vertex considered for the bones' strongest vertices.
SKIN_INFLUENCES = 4
# A bone whose strongest vertex in a level weighs less than this share of
# its strongest in the original is held only weakly.
KEPT_WEIGHT_SHARE = 0.5


class BoneWeights:
    """Per Blender vertex its SKIN_INFLUENCES strongest bones (-1 where
    fewer) and their renormalized weights, and per bone its strongest
    weight and vertex in the original's triangles."""

    def __init__(self, bones, weights, bone_count, split_vertex, indices):
        self.bones, self.weights = bones, weights
        self.bone_count = bone_count
        self.split_vertex = split_vertex  # the Blender vertex of each split vertex
        self.indices = indices            # the original's triangles, (T, 3) split vertices
        self.strongest, self.keeper = self.strongest_in(indices)

    @property
    def weighted(self):
        """How many bones weight some vertex of the original."""
        return int((self.strongest > 0).sum())

    def strongest_in(self, triangles):
        """Per bone: the most it weights a Blender vertex the triangles use,
        and that vertex (-1 where none); the first such vertex on a tie."""
        corners = self.split_vertex[np.asarray(triangles, dtype=np.int64).reshape(-1, 3)]
        distinct = (corners[:, 0] != corners[:, 1]) & (corners[:, 1] != corners[:, 2]) & \
            (corners[:, 0] != corners[:, 2])
        used = np.unique(corners[distinct])
        bones, weights = self.bones[used].reshape(-1), self.weights[used].reshape(-1)
        vertices = np.repeat(used, SKIN_INFLUENCES)
        real = (bones >= 0) & (weights > 0)
        bones, weights, vertices = bones[real], weights[real], vertices[real]
        strongest = np.zeros(self.bone_count)
        keeper = np.full(self.bone_count, -1, dtype=np.int64)
        # Heaviest first, then the lowest vertex: the first of each bone wins.
        order = np.lexsort((vertices, -weights, bones))
        first = np.ones(len(order), dtype=bool)
        first[1:] = bones[order][1:] != bones[order][:-1]
        winners = order[first]
        strongest[bones[winners]] = weights[winners]
        keeper[bones[winners]] = vertices[winners]
        return strongest, keeper

    def losses(self, triangles):
        """(bones left without a weighted vertex, bones held weakly, those
        included): the fewer, the better a level keeps the body moving."""
        after, _ = self.strongest_in(triangles)
        present = self.strongest > 0
        lost = present & (after <= 0)
        weak = present & (after < KEPT_WEIGHT_SHARE * self.strongest)
        return int(lost.sum()), int(weak.sum())

    def weakly_held(self, triangles):
        """The bones the triangles hold weakly or not at all."""
        after, _ = self.strongest_in(triangles)
        return np.flatnonzero((self.strongest > 0) & (after < KEPT_WEIGHT_SHARE * self.strongest)).tolist()

    def keeper_vertices(self, bones):
        """The Blender vertices the given bones weight most."""
        vertices = self.keeper[np.asarray(bones, dtype=np.int64)] if len(bones) else np.zeros(0, np.int64)
        return vertices[vertices >= 0]

    def triangle_vertices(self, bones):
        """The Blender vertices of each given bone's strongest triangle."""
        corners = self.split_vertex[np.asarray(self.indices, dtype=np.int64).reshape(-1, 3)]
        distinct = (corners[:, 0] != corners[:, 1]) & (corners[:, 1] != corners[:, 2]) & \
            (corners[:, 0] != corners[:, 2])
        found = []
        for bone in bones:
            per_vertex = (self.weights * (self.bones == bone)).sum(axis=1)
            totals = np.where(distinct, per_vertex[corners].sum(axis=1), 0.0)
            best = int(np.argmax(totals))
            if totals[best] > 0:
                found.extend(corners[best].tolist())
        return np.asarray(found, dtype=np.int64)

    def lock_flags(self, vertices):
        """VERTEX_LOCK on every split copy of the given Blender vertices."""
        chosen = np.zeros(len(self.bones), dtype=bool)
        chosen[np.asarray(vertices, dtype=np.int64)] = True
        return np.where(chosen[self.split_vertex], VERTEX_LOCK, 0).astype(np.uint8)


def read_bone_weights(vertex_weights, group_bone, bone_count, split_vertex, indices):
    """BoneWeights from each Blender vertex's [(group, weight)] and the
    bone of each group that is one; None when no bone weights the mesh."""
    vertex_count = len(vertex_weights)
    bones = np.full((vertex_count, SKIN_INFLUENCES), -1, dtype=np.int64)
    weights = np.zeros((vertex_count, SKIN_INFLUENCES))
    for vertex, influences in enumerate(vertex_weights):
        strongest = sorted(((w, group_bone[g]) for g, w in influences if g in group_bone and w > 0),
                           reverse=True)[:SKIN_INFLUENCES]
        total = sum(w for w, _ in strongest)
        for k, (weight, bone) in enumerate(strongest):
            bones[vertex, k], weights[vertex, k] = bone, weight / total
    found = BoneWeights(bones, weights, bone_count, split_vertex, indices)
    return found if found.weighted else None
