#!/usr/bin/env python3
"""An Inter-Quake Model (version 2) with its skeleton as GLB, and one animation from a
second IQM file (such as the game's run cycle), matched to the joints by name.

usage: iqm2glb.py MODEL.iqm OUT.glb [ANIMATION.iqm]

assimp reads IQM meshes but not their joints, so the benchmark's IQM characters are
converted here: every IQM mesh becomes a primitive (with a material of its name),
joints become nodes under one root, inverse bind matrices come from the joints'
rest transforms, weights are normalized to sum to 1.
"""
import struct
import sys

import numpy as np

from gltf_io import GlbWriter, quat_matrix

kMagic = b"INTERQUAKEMODEL\0"
kHeaderFields = ("version filesize flags num_text ofs_text num_meshes ofs_meshes num_vertexarrays "
                 "num_vertexes ofs_vertexarrays num_triangles ofs_triangles ofs_adjacency num_joints "
                 "ofs_joints num_poses ofs_poses num_anims ofs_anims num_frames num_framechannels "
                 "ofs_frames ofs_bounds num_comment ofs_comment num_extensions ofs_extensions").split()
kArrayFormats = {0: "<i1", 1: "<u1", 2: "<i2", 3: "<u2", 4: "<i4", 5: "<u4", 6: "<f2", 7: "<f4", 8: "<f8"}
kPosition, kTexcoord, kNormal, kBlendIndexes, kBlendWeights = 0, 1, 2, 4, 5
kJointBytes, kPoseBytes = 48, 88


class IqmError(Exception):
    pass


class Iqm:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:16] != kMagic or len(self.data) < 16 + 4 * len(kHeaderFields):
            raise IqmError(f"{path}: not an IQM file")
        self.h = dict(zip(kHeaderFields, struct.unpack_from(f"<{len(kHeaderFields)}I", self.data, 16)))
        if self.h["version"] != 2 or self.h["filesize"] > len(self.data):
            raise IqmError(f"{path}: not IQM version 2 (or cut short)")
        self.path = path

    def _block(self, offset, size):
        if offset + size > len(self.data):
            raise IqmError(f"{self.path}: a block runs past the end of the file")
        return self.data[offset:offset + size]

    def text(self, offset):
        start = self.h["ofs_text"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("utf-8", "replace")

    def meshes(self):
        raw = self._block(self.h["ofs_meshes"], 24 * self.h["num_meshes"])
        return [struct.unpack_from("<6I", raw, 24 * i) for i in range(self.h["num_meshes"])]

    def arrays(self):
        result = {}
        raw = self._block(self.h["ofs_vertexarrays"], 20 * self.h["num_vertexarrays"])
        n = self.h["num_vertexes"]
        for i in range(self.h["num_vertexarrays"]):
            kind, _, fmt, size, offset = struct.unpack_from("<5I", raw, 20 * i)
            dtype = np.dtype(kArrayFormats[fmt])
            block = self._block(offset, dtype.itemsize * size * n)
            result[kind] = np.frombuffer(block, dtype).reshape(n, size)
        return result

    def triangles(self):
        n = self.h["num_triangles"]
        tris = np.frombuffer(self._block(self.h["ofs_triangles"], 12 * n), "<u4").reshape(n, 3)
        if n and tris.max() >= self.h["num_vertexes"]:
            raise IqmError(f"{self.path}: a triangle names a vertex past the end")
        return tris

    def joints(self):
        result = []
        for i in range(self.h["num_joints"]):
            raw = self._block(self.h["ofs_joints"] + kJointBytes * i, kJointBytes)
            name, parent = struct.unpack_from("<Ii", raw, 0)
            values = struct.unpack_from("<10f", raw, 8)
            if parent >= i:
                raise IqmError(f"{self.path}: joint {i}'s parent does not come before it")
            result.append((self.text(name), parent, np.array(values[0:3]), np.array(values[3:7]),
                           np.array(values[7:10])))
        return result

    def frames(self):
        """Every frame's local (translation, rotation, scale) per pose, and the frame rate."""
        poses = []
        for i in range(self.h["num_poses"]):
            raw = self._block(self.h["ofs_poses"] + kPoseBytes * i, kPoseBytes)
            parent, mask = struct.unpack_from("<iI", raw, 0)
            poses.append((mask, np.array(struct.unpack_from("<10f", raw, 8)),
                          np.array(struct.unpack_from("<10f", raw, 48))))
        count, channels = self.h["num_frames"], self.h["num_framechannels"]
        raw = np.frombuffer(self._block(self.h["ofs_frames"], 2 * count * channels), "<u2").reshape(count, channels)
        rate = 0.0
        if self.h["num_anims"]:
            anim = self._block(self.h["ofs_anims"], 20)
            rate = struct.unpack_from("<f", anim, 12)[0]
        result = np.zeros((count, len(poses), 10))
        for f in range(count):
            k = 0
            for p, (mask, offset, scale) in enumerate(poses):
                for c in range(10):
                    value = offset[c]
                    if mask & (1 << c):
                        value += raw[f, k] * scale[c]
                        k += 1
                    result[f, p, c] = value
        return result, rate or 30.0


def world_matrices(joints):
    worlds = []
    for _, parent, t, r, s in joints:
        m = np.eye(4)
        m[:3, :3] = quat_matrix(r / np.linalg.norm(r)) * s[None, :]
        m[:3, 3] = t
        worlds.append(m if parent < 0 else worlds[parent] @ m)
    return worlds


def convert(model_path, out_path, animation_path=None):
    model = Iqm(model_path)
    joints = model.joints()
    if not joints:
        raise IqmError(f"{model_path}: has no joints")
    arrays = model.arrays()
    for kind, name in ((kPosition, "positions"), (kBlendIndexes, "blend indexes"), (kBlendWeights, "blend weights")):
        if kind not in arrays:
            raise IqmError(f"{model_path}: has no {name}")
    tris = model.triangles()
    w = GlbWriter()
    doc = w.doc
    names = [j[0] for j in joints]
    nodes = []
    for name, parent, t, r, s in joints:
        nodes.append({"name": name, "translation": t.tolist(), "rotation": (r / np.linalg.norm(r)).tolist(),
                      "scale": s.tolist()})
    for i, (_, parent, *_) in enumerate(joints):
        if parent >= 0:
            nodes[parent].setdefault("children", []).append(i)
    roots = [i for i, j in enumerate(joints) if j[1] < 0]
    ibm = np.array([np.linalg.inv(m).T for m in world_matrices(joints)]).reshape(len(joints), 16)
    skin_root = len(nodes)
    nodes.append({"name": "skeleton", "children": roots})
    weights = arrays[kBlendWeights].astype(np.float64)
    if arrays[kBlendWeights].dtype.kind == "u":
        weights /= np.iinfo(arrays[kBlendWeights].dtype).max
    total = weights.sum(1, keepdims=True)
    weights = np.where(total > 0, weights / np.where(total > 0, total, 1), [[1, 0, 0, 0]])
    joint_ids = np.where(weights > 0, arrays[kBlendIndexes].astype(np.int64), 0)
    if joint_ids.max() >= len(joints):
        raise IqmError(f"{model_path}: a vertex names a joint past the end")
    primitives, materials = [], []
    for name, material, first_vertex, num_vertexes, first_triangle, num_triangles in model.meshes():
        rows = slice(first_vertex, first_vertex + num_vertexes)
        local = tris[first_triangle:first_triangle + num_triangles].astype(np.int64) - first_vertex
        if local.size and (local.min() < 0 or local.max() >= num_vertexes):
            raise IqmError(f"{model_path}: mesh {model.text(name)!r} uses vertices outside its range")
        attributes = {"POSITION": w.add(arrays[kPosition][rows, :3].astype(np.float32), "VEC3", bounds=True,
                                        target=34962),
                      "JOINTS_0": w.add(joint_ids[rows], "VEC4", 5123, target=34962),
                      "WEIGHTS_0": w.add(weights[rows], "VEC4", target=34962)}
        if kNormal in arrays:
            attributes["NORMAL"] = w.add(arrays[kNormal][rows, :3].astype(np.float32), "VEC3", target=34962)
        if kTexcoord in arrays:
            attributes["TEXCOORD_0"] = w.add(arrays[kTexcoord][rows, :2].astype(np.float32), "VEC2",
                                             target=34962)
        materials.append({"name": model.text(material) or f"material{len(materials)}"})
        primitives.append({"attributes": attributes, "material": len(materials) - 1,
                           "indices": w.add(local.reshape(-1, 1), "SCALAR", 5125, target=34963)})
    doc["materials"] = materials
    doc["meshes"] = [{"name": "body", "primitives": primitives}]
    nodes.append({"name": "body", "mesh": 0, "skin": 0})
    doc["nodes"] = nodes
    doc["skins"] = [{"joints": list(range(len(joints))), "skeleton": skin_root,
                     "inverseBindMatrices": w.add(ibm, "MAT4")}]
    doc["scenes"] = [{"nodes": [skin_root, len(nodes) - 1]}]
    doc["scene"] = 0
    if animation_path:
        add_animation(w, Iqm(animation_path), names)
    w.write(out_path)


def add_animation(w, anim, names):
    frames, rate = anim.frames()
    if not len(frames):
        raise IqmError(f"{anim.path}: has no frames")
    anim_joints = [j[0] for j in anim.joints()] or names
    if len(anim_joints) != frames.shape[1]:
        raise IqmError(f"{anim.path}: its poses do not match its joints")
    times = w.add((np.arange(len(frames)) / rate).reshape(-1, 1), "SCALAR", bounds=True)
    samplers, channels = [], []
    for p, name in enumerate(anim_joints):
        if name not in names:
            continue
        node = names.index(name)
        rotation = frames[:, p, 3:7] / np.linalg.norm(frames[:, p, 3:7], axis=1, keepdims=True)
        for path, values, kind in (("translation", frames[:, p, 0:3], "VEC3"), ("rotation", rotation, "VEC4"),
                                   ("scale", frames[:, p, 7:10], "VEC3")):
            samplers.append({"input": times, "output": w.add(values, kind), "interpolation": "LINEAR"})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": node, "path": path}})
    if not channels:
        raise IqmError(f"{anim.path}: names none of the model's joints")
    w.doc["animations"] = [{"name": anim.text(struct.unpack_from("<I", anim._block(anim.h["ofs_anims"], 4))[0])
                            if anim.h["num_anims"] else "animation", "samplers": samplers, "channels": channels}]


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: iqm2glb.py MODEL.iqm OUT.glb [ANIMATION.iqm]", file=sys.stderr)
        return 2
    try:
        convert(argv[1], argv[2], argv[3] if len(argv) == 4 else None)
    except (IqmError, OSError, ValueError) as e:
        print(f"iqm2glb.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
