#!/usr/bin/env python3
"""The benchmark's generated characters, written as GLB.

usage: gen_models.py OUT_DIR [NAME ...]   (default: all of them)

tube_tail.glb: a straight tube on a chain of 8 joints, five thick ones and a
  tail of three thin ones, its rings blended between neighbouring joints, and
  an animation that bends the whole chain.
flat_character.glb: a small body (torso, head, arms, legs on 11 joints) whose
  every triangle has its own three vertices with the face's normal, as
  flat-shaded or re-exported assets often come, with a walking animation.
"""
import math
import os
import sys

import numpy as np

from gltf_io import GlbWriter

kSides = 16
kAnimationSeconds = 2.0
kAnimationKeys = 17


def _frame(direction):
    d = np.asarray(direction, float)
    d /= np.linalg.norm(d)
    helper = np.array([1.0, 0, 0]) if abs(d[0]) < 0.9 else np.array([0, 0, 1.0])
    u = np.cross(d, helper)
    u /= np.linalg.norm(u)
    return d, u, np.cross(d, u)


def tube(joints, start, direction, lengths, radii, rings_per_joint):
    """A closed tube along one joint chain: positions, (joint, weight) pairs, triangles."""
    d, u, v = _frame(direction)
    starts = np.concatenate([[0.0], np.cumsum(lengths)])
    positions, joint_ids, weights = [], [], []
    stations = []
    for k, length in enumerate(lengths):
        for r in range(rings_per_joint):
            stations.append((k, r / rings_per_joint))
    stations.append((len(lengths) - 1, 1.0))
    for k, t in stations:
        s = starts[k] + t * lengths[k]
        radius = radii[k]
        first, second, blend = joints[k], joints[k], 0.0
        if t < 0.25 and k > 0:
            second, blend = joints[k - 1], 0.5 * (0.25 - t) / 0.25
        elif t > 0.75 and k + 1 < len(lengths):
            second, blend = joints[k + 1], 0.5 * (t - 0.75) / 0.25
        centre = np.asarray(start, float) + d * s
        for side in range(kSides):
            a = 2 * math.pi * side / kSides
            positions.append(centre + radius * (math.cos(a) * u + math.sin(a) * v))
            joint_ids.append((first, second))
            weights.append((1 - blend, blend))
    rings = len(stations)
    tris = []
    for ring in range(rings - 1):
        for side in range(kSides):
            a = ring * kSides + side
            b = ring * kSides + (side + 1) % kSides
            tris += [(a, b, a + kSides), (b, b + kSides, a + kSides)]
    # Caps: a centre vertex at each end.
    for end, ring, joint in ((0, 0, joints[0]), (1, rings - 1, joints[-1])):
        centre = np.asarray(start, float) + d * (starts[-1] if end else 0.0)
        positions.append(centre)
        joint_ids.append((joint, joint))
        weights.append((1.0, 0.0))
        c = len(positions) - 1
        for side in range(kSides):
            a = ring * kSides + side
            b = ring * kSides + (side + 1) % kSides
            tris.append((c, b, a) if end == 0 else (c, a, b))
    return np.array(positions), np.array(joint_ids), np.array(weights), np.array(tris)


def merge(parts):
    positions, joints, weights, tris, offset = [], [], [], [], 0
    for p, j, w, t in parts:
        positions.append(p)
        joints.append(j)
        weights.append(w)
        tris.append(t + offset)
        offset += len(p)
    return np.concatenate(positions), np.concatenate(joints), np.concatenate(weights), np.concatenate(tris)


def smooth_normals(positions, tris):
    normals = np.zeros_like(positions)
    face = np.cross(positions[tris[:, 1]] - positions[tris[:, 0]], positions[tris[:, 2]] - positions[tris[:, 0]])
    for c in range(3):
        np.add.at(normals, tris[:, c], face)
    length = np.linalg.norm(normals, axis=1, keepdims=True)
    return normals / np.where(length > 0, length, 1)


def unshare_corners(positions, joints, weights, tris):
    """Every triangle its own three vertices, each with the face's normal."""
    flat = tris.reshape(-1)
    p = positions[flat]
    face = np.cross(p[1::3] - p[0::3], p[2::3] - p[0::3])
    face /= np.maximum(np.linalg.norm(face, axis=1, keepdims=True), 1e-12)
    return p, np.repeat(face, 3, axis=0), joints[flat], weights[flat], np.arange(len(flat)).reshape(-1, 3)


def axis_angle(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = math.radians(degrees) / 2
    return np.append(axis * math.sin(a), math.cos(a))


def write_character(path, skeleton, mesh, swings):
    """skeleton: [(name, parent, world position)]; mesh: positions, normals, joints, weights,
    triangles; swings: {joint: (axis, degrees, phase)} for a sine over the animation."""
    positions, normals, joints, weights, tris = mesh
    joints = np.where(weights > 0, joints, 0)  # a joint of zero weight is named as 0
    w = GlbWriter()
    doc = w.doc
    worlds = [np.asarray(p, float) for _, _, p in skeleton]
    nodes = []
    for i, (name, parent, _) in enumerate(skeleton):
        local = worlds[i] - (worlds[parent] if parent is not None else 0)
        nodes.append({"name": name, "translation": local.tolist(), "children": []})
        if parent is not None:
            nodes[parent]["children"].append(i)
    for node in nodes:
        if not node["children"]:
            del node["children"]
    ibm = np.zeros((len(skeleton), 4, 4))
    for i, p in enumerate(worlds):
        m = np.eye(4)
        m[:3, 3] = -p
        ibm[i] = m.T  # column-major, as glTF stores matrices
    attributes = {
        "POSITION": w.add(positions, "VEC3", bounds=True, target=34962),
        "NORMAL": w.add(normals, "VEC3", target=34962),
        "JOINTS_0": w.add(np.pad(joints, ((0, 0), (0, 2))), "VEC4", 5121, target=34962),
        "WEIGHTS_0": w.add(np.pad(weights, ((0, 0), (0, 2))), "VEC4", target=34962),
    }
    index_type = 5123 if len(positions) < 65535 else 5125
    indices = w.add(tris.reshape(-1, 1), "SCALAR", index_type, target=34963)
    doc["meshes"] = [{"name": "body", "primitives": [{"attributes": attributes, "indices": indices}]}]
    mesh_node = len(nodes)
    nodes.append({"name": "body", "mesh": 0, "skin": 0})
    doc["nodes"] = nodes
    doc["skins"] = [{"joints": list(range(len(skeleton))), "skeleton": 0,
                     "inverseBindMatrices": w.add(ibm.reshape(len(skeleton), 16), "MAT4")}]
    doc["scenes"] = [{"nodes": [0, mesh_node]}]
    doc["scene"] = 0
    times = np.linspace(0, kAnimationSeconds, kAnimationKeys)
    time_accessor = w.add(times.reshape(-1, 1), "SCALAR", bounds=True)
    samplers, channels = [], []
    for joint, (axis, degrees, phase) in swings.items():
        keys = np.array([axis_angle(axis, degrees * math.sin(2 * math.pi * t / kAnimationSeconds + phase))
                         for t in times])
        samplers.append({"input": time_accessor, "output": w.add(keys, "VEC4"), "interpolation": "LINEAR"})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": joint, "path": "rotation"}})
    doc["animations"] = [{"name": "bend", "samplers": samplers, "channels": channels}]
    w.write(path)


def tube_tail(path):
    lengths = [0.3] * 5 + [0.15] * 3
    radii = [0.12] * 5 + [0.03] * 3
    skeleton, y = [], 0.0
    for i, length in enumerate(lengths):
        skeleton.append((f"{'tail' if i >= 5 else 'segment'}{i}", i - 1 if i else None, (0, y, 0)))
        y += length
    p, j, w, t = tube(list(range(8)), (0, 0, 0), (0, 1, 0), lengths, radii, 6)
    swings = {i: ((0, 0, 1), 35.0 if i >= 5 else 25.0, 0.6 * i) for i in range(1, 8)}
    write_character(path, skeleton, (p, smooth_normals(p, t), j, w, t), swings)


def flat_character(path):
    skeleton = [
        ("hips", None, (0, 1.0, 0)), ("spine", 0, (0, 1.3, 0)), ("head", 1, (0, 1.6, 0)),
        ("upperarm_l", 1, (0.22, 1.5, 0)), ("forearm_l", 3, (0.52, 1.5, 0)),
        ("upperarm_r", 1, (-0.22, 1.5, 0)), ("forearm_r", 5, (-0.52, 1.5, 0)),
        ("thigh_l", 0, (0.11, 0.95, 0)), ("shin_l", 7, (0.11, 0.5, 0)),
        ("thigh_r", 0, (-0.11, 0.95, 0)), ("shin_r", 9, (-0.11, 0.5, 0)),
    ]
    parts = [
        tube([0, 1], (0, 0.9, 0), (0, 1, 0), [0.4, 0.3], [0.17, 0.19], 5),
        tube([2], (0, 1.6, 0), (0, 1, 0), [0.3], [0.11], 6),
        tube([3, 4], (0.2, 1.5, 0), (1, 0, 0), [0.32, 0.3], [0.055, 0.045], 5),
        tube([5, 6], (-0.2, 1.5, 0), (-1, 0, 0), [0.32, 0.3], [0.055, 0.045], 5),
        tube([7, 8], (0.11, 0.97, 0), (0, -1, 0), [0.45, 0.45], [0.075, 0.06], 5),
        tube([9, 10], (-0.11, 0.97, 0), (0, -1, 0), [0.45, 0.45], [0.075, 0.06], 5),
    ]
    p, j, w, t = merge(parts)
    swings = {1: ((0, 1, 0), 15.0, 0.0), 2: ((0, 1, 0), 20.0, 1.0),
              3: ((1, 0, 0), 40.0, 0.0), 4: ((0, 0, 1), 30.0, 0.5),
              5: ((1, 0, 0), 40.0, math.pi), 6: ((0, 0, 1), 30.0, math.pi + 0.5),
              7: ((1, 0, 0), 35.0, math.pi), 8: ((1, 0, 0), 30.0, math.pi + 0.7),
              9: ((1, 0, 0), 35.0, 0.0), 10: ((1, 0, 0), 30.0, 0.7)}
    write_character(path, skeleton, unshare_corners(p, j, w, t), swings)


kModels = {"tube_tail": tube_tail, "flat_character": flat_character}


def main(argv):
    names = argv[2:] or list(kModels)
    if len(argv) < 2 or any(name not in kModels for name in names):
        print(f"usage: gen_models.py OUT_DIR [NAME ...], names: {' '.join(kModels)}", file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name in names:
        kModels[name](os.path.join(argv[1], f"{name}.glb"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
