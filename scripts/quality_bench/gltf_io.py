"""Reading and writing glTF 2.0 for the quality benchmark, with numpy only.

Kept apart from the mesh tool on purpose: the benchmark judges the tool, so
nothing here shares its code. Reads .glb and .gltf (embedded or side buffers),
accessors with strides, sparse substitution and normalized integers.
"""
import base64
import json
import os
import struct
import urllib.parse

import numpy as np

kGlbMagic = 0x46546C67
kChunkJson = 0x4E4F534A
kChunkBin = 0x004E4942
kComponentTypes = {5120: "<i1", 5121: "<u1", 5122: "<i2", 5123: "<u2", 5125: "<u4", 5126: "<f4"}
kNormalizedDivisor = {5120: 127.0, 5121: 255.0, 5122: 32767.0, 5123: 65535.0}
kComponentCounts = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}
kModeTriangles, kModeStrip, kModeFan = 4, 5, 6
# Compressed geometry; anything else required (quantization, texture or material
# extensions) leaves positions, indices and skins readable as plain accessors.
kUndecodedExtensions = {"KHR_draco_mesh_compression", "EXT_meshopt_compression"}


class GltfError(Exception):
    """A file the benchmark cannot read, with the reason in words."""


def _read_glb(data, path):
    if len(data) < 20:
        raise GltfError(f"{path}: too short for a GLB")
    magic, version, length = struct.unpack_from("<3I", data, 0)
    if magic != kGlbMagic or version != 2 or length > len(data):
        raise GltfError(f"{path}: not a GLB 2.0 file (or cut short)")
    offset, doc, binary = 12, None, None
    while offset + 8 <= length:
        chunk_length, chunk_type = struct.unpack_from("<2I", data, offset)
        start = offset + 8
        if start + chunk_length > length:
            raise GltfError(f"{path}: a chunk runs past the end of the file")
        chunk = data[start:start + chunk_length]
        if chunk_type == kChunkJson and doc is None:
            doc = json.loads(chunk.decode("utf-8"))
        elif chunk_type == kChunkBin and binary is None:
            binary = bytes(chunk)
        offset = start + chunk_length + (-chunk_length % 4)
    if doc is None:
        raise GltfError(f"{path}: no JSON chunk")
    return doc, binary


def _side_file(uri, folder, path):
    name = urllib.parse.unquote(uri)
    if os.path.isabs(name) or "://" in uri:
        raise GltfError(f"{path}: buffer URI {uri!r} is not a relative file name")
    full = os.path.realpath(os.path.join(folder, name))
    if os.path.commonpath([full, os.path.realpath(folder)]) != os.path.realpath(folder):
        raise GltfError(f"{path}: buffer URI {uri!r} leads out of the model's folder")
    try:
        with open(full, "rb") as f:
            return f.read()
    except OSError as e:
        raise GltfError(f"{path}: cannot read buffer {uri!r}: {e.strerror}") from None


def _buffers(doc, binary, path):
    folder = os.path.dirname(os.path.abspath(path))
    result = []
    for i, buffer in enumerate(doc.get("buffers", [])):
        uri = buffer.get("uri")
        if uri is None:
            if i != 0 or binary is None:
                raise GltfError(f"{path}: buffer {i} has no URI and no GLB chunk")
            data = binary
        elif uri.startswith("data:"):
            head, _, payload = uri.partition(",")
            if not head.endswith(";base64"):
                raise GltfError(f"{path}: buffer {i}'s data URI is not base64")
            data = base64.b64decode(payload)
        else:
            data = _side_file(uri, folder, path)
        if len(data) < buffer.get("byteLength", 0):
            raise GltfError(f"{path}: buffer {i} is shorter than its byteLength")
        result.append(data)
    return result


class Gltf:
    """A loaded document: its JSON, its buffers and cached accessors."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise GltfError(f"{path}: cannot read: {e.strerror}") from None
        if data[:4] == b"glTF":
            self.doc, binary = _read_glb(data, path)
        else:
            self.doc, binary = json.loads(data.decode("utf-8")), None
        for name in self.doc.get("extensionsRequired", []):
            if name in kUndecodedExtensions:
                raise GltfError(f"{path}: requires extension {name}, which this reader does not decode")
        self.buffers = _buffers(self.doc, binary, path)
        self._cache = {}

    def _raw(self, view_index, byte_offset, component_type, components, count):
        views = self.doc.get("bufferViews", [])
        if not 0 <= view_index < len(views):
            raise GltfError(f"{self.path}: buffer view {view_index} does not exist")
        view = views[view_index]
        data = self.buffers[view["buffer"]]
        dtype = np.dtype(kComponentTypes[component_type])
        element = dtype.itemsize * components
        stride = view.get("byteStride") or element
        start = view.get("byteOffset", 0) + byte_offset
        end = start + (stride * (count - 1) + element if count else 0)
        if end > view.get("byteOffset", 0) + view["byteLength"] or end > len(data):
            raise GltfError(f"{self.path}: an accessor runs past its buffer view")
        if count == 0:
            return np.zeros((0, components), dtype)
        return np.ndarray((count, components), dtype, buffer=data, offset=start,
                          strides=(stride, dtype.itemsize)).copy()

    def accessor(self, index):
        """The accessor's values as a (count, components) array; normalized ints as floats."""
        if index in self._cache:
            return self._cache[index]
        accessors = self.doc.get("accessors", [])
        if not 0 <= index < len(accessors):
            raise GltfError(f"{self.path}: accessor {index} does not exist")
        a = accessors[index]
        component_type, components, count = a["componentType"], kComponentCounts[a["type"]], a["count"]
        if component_type not in kComponentTypes:
            raise GltfError(f"{self.path}: accessor {index} has component type {component_type}")
        if "bufferView" in a:
            values = self._raw(a["bufferView"], a.get("byteOffset", 0), component_type, components, count)
        else:
            values = np.zeros((count, components), kComponentTypes[component_type])
        sparse = a.get("sparse")
        if sparse:
            n = sparse["count"]
            where = sparse["indices"]
            rows = self._raw(where["bufferView"], where.get("byteOffset", 0), where["componentType"], 1, n)[:, 0]
            what = sparse["values"]
            replaced = self._raw(what["bufferView"], what.get("byteOffset", 0), component_type, components, n)
            if n and rows.max() >= count:
                raise GltfError(f"{self.path}: accessor {index}'s sparse index is out of range")
            values[rows.astype(np.int64)] = replaced
        if a.get("normalized") and component_type in kNormalizedDivisor:
            values = np.maximum(values.astype(np.float64) / kNormalizedDivisor[component_type], -1.0)
        self._cache[index] = values
        return values

    # -- the node tree ---------------------------------------------------

    def nodes(self):
        return self.doc.get("nodes", [])

    def parents(self):
        parent = {}
        for i, node in enumerate(self.nodes()):
            for child in node.get("children", []):
                parent[child] = i
        return parent

    def scene_nodes(self):
        """Every node reachable from the scene shown (the default one, else the first, else all roots)."""
        scenes = self.doc.get("scenes", [])
        if scenes:
            roots = scenes[self.doc.get("scene", 0)].get("nodes", [])
        else:
            parent = self.parents()
            roots = [i for i in range(len(self.nodes())) if i not in parent]
        seen, stack, order = set(), list(roots), []
        while stack:
            i = stack.pop()
            if i in seen:
                continue
            seen.add(i)
            order.append(i)
            stack.extend(self.nodes()[i].get("children", []))
        return order

    def world_matrices(self, local_override=None):
        """World matrix of every node; local_override maps node -> dict of translation/rotation/scale."""
        local_override = local_override or {}
        parent = self.parents()
        count = len(self.nodes())
        world = [None] * count
        for i in range(count):
            chain, j = [], i
            while j is not None and world[j] is None and len(chain) <= count:
                chain.append(j)
                j = parent.get(j)
            base = np.eye(4) if j is None else world[j]
            for k in reversed(chain):
                base = base @ local_matrix(self.nodes()[k], local_override.get(k))
                world[k] = base
        return world


def quat_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def quat_multiply(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw,
                     aw * bw - ax * bx - ay * by - az * bz])


def trs(node):
    return (np.array(node.get("translation", [0, 0, 0]), float),
            np.array(node.get("rotation", [0, 0, 0, 1]), float),
            np.array(node.get("scale", [1, 1, 1]), float))


def local_matrix(node, override=None):
    if "matrix" in node and not override:
        return np.array(node["matrix"], float).reshape(4, 4).T
    t, r, s = trs(node)
    if override:
        t = override.get("translation", t)
        r = override.get("rotation", r)
        s = override.get("scale", s)
    n = np.linalg.norm(r)
    r = r / n if n > 0 else np.array([0, 0, 0, 1.0])
    m = np.eye(4)
    m[:3, :3] = quat_matrix(r) * s[None, :]
    m[:3, 3] = t
    return m


def triangle_indices(gltf, primitive):
    """A primitive's triangles as (n, 3) vertex indices, or None for points and lines."""
    mode = primitive.get("mode", kModeTriangles)
    if mode not in (kModeTriangles, kModeStrip, kModeFan):
        return None
    count = gltf.accessor(primitive["attributes"]["POSITION"]).shape[0]
    if "indices" in primitive:
        idx = gltf.accessor(primitive["indices"])[:, 0].astype(np.int64)
    else:
        idx = np.arange(count, dtype=np.int64)
    if idx.size and idx.max() >= count:
        raise GltfError(f"{gltf.path}: a primitive's index is past its vertices")
    if mode == kModeTriangles:
        return idx[: idx.size // 3 * 3].reshape(-1, 3)
    if idx.size < 3:
        return np.zeros((0, 3), np.int64)
    k = np.arange(idx.size - 2)
    if mode == kModeStrip:
        even = k % 2 == 0
        a = idx[k]
        b = np.where(even, idx[k + 1], idx[k + 2])
        c = np.where(even, idx[k + 2], idx[k + 1])
        return np.stack([a, b, c], 1)
    return np.stack([np.full(k.size, idx[0]), idx[k + 1], idx[k + 2]], 1)


class GlbWriter:
    """Builds a GLB from numpy arrays: one buffer, a view per accessor."""

    def __init__(self):
        self.doc = {"asset": {"version": "2.0", "generator": "qova quality bench"},
                    "buffers": [{"byteLength": 0}], "bufferViews": [], "accessors": []}
        self.blob = bytearray()

    def add(self, values, type_name, component_type=5126, target=None, bounds=False, normalized=False):
        values = np.ascontiguousarray(values, dtype=kComponentTypes[component_type])
        self.blob += b"\0" * (-len(self.blob) % 4)
        view = {"buffer": 0, "byteOffset": len(self.blob), "byteLength": values.nbytes}
        if target:
            view["target"] = target
        self.blob += values.tobytes()
        self.doc["bufferViews"].append(view)
        rows = values.reshape(values.shape[0], -1)
        accessor = {"bufferView": len(self.doc["bufferViews"]) - 1, "componentType": component_type,
                    "count": rows.shape[0], "type": type_name}
        if normalized:
            accessor["normalized"] = True
        if bounds:
            accessor["min"] = rows.min(0).tolist()
            accessor["max"] = rows.max(0).tolist()
        self.doc["accessors"].append(accessor)
        return len(self.doc["accessors"]) - 1

    def write(self, path):
        self.blob += b"\0" * (-len(self.blob) % 4)
        self.doc["buffers"][0]["byteLength"] = len(self.blob)
        text = json.dumps(self.doc, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 4)
        total = 12 + 8 + len(text) + 8 + len(self.blob)
        with open(path, "wb") as f:
            f.write(struct.pack("<3I", kGlbMagic, 2, total))
            f.write(struct.pack("<2I", len(text), kChunkJson) + text)
            f.write(struct.pack("<2I", len(self.blob), kChunkBin) + bytes(self.blob))
