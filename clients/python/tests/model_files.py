"""Small model files written by the tests: OBJ text (with a .mtl), glTF with
its buffer beside it, and a folder of them with files that are no models."""

import base64
import filecmp
import json
import os
import struct

from meshes import wavy_grid


def write_obj(path, columns=10, rows=8, material=True, broken=False):
    """A rippled sheet as OBJ; with `material`, a .mtl beside it that it names."""
    positions, triangles, _ = wavy_grid(columns, rows)
    name = os.path.splitext(os.path.basename(path))[0]
    lines = [f"mtllib {name}.mtl"] if material else []
    lines += [f"v {x:.6f} {y:.6f} {z:.6f}" for x, y, z in positions]
    lines += ["usemtl skin"] if material else []
    lines += [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in triangles]
    if broken:
        lines.append(f"f 1 2 {len(positions) + 50}")  # an index past the vertices
    with open(path, "w") as stream:
        stream.write("\n".join(lines) + "\n")
    if material:
        with open(os.path.join(os.path.dirname(path), f"{name}.mtl"), "w") as stream:
            stream.write("newmtl skin\nKd 0.8 0.6 0.5\n")


def write_gltf(path, columns=9, rows=7):
    """A rippled sheet as glTF 2.0 with its buffer in a .bin beside it."""
    positions, triangles, _ = wavy_grid(columns, rows)
    vertex_bytes = b"".join(struct.pack("<3f", *p) for p in positions)
    index_bytes = b"".join(struct.pack("<3I", *t) for t in triangles)
    name = os.path.splitext(os.path.basename(path))[0] + ".bin"
    with open(os.path.join(os.path.dirname(path), name), "wb") as stream:
        stream.write(vertex_bytes + index_bytes)
    low = [min(p[k] for p in positions) for k in range(3)]
    high = [max(p[k] for p in positions) for k in range(3)]
    document = {
        "asset": {"version": "2.0"},
        "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Sheet", "mesh": 0}],
        "meshes": [{"name": "Sheet", "primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "buffers": [{"uri": name, "byteLength": len(vertex_bytes) + len(index_bytes)}],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": len(vertex_bytes), "target": 34962},
            {"buffer": 0, "byteOffset": len(vertex_bytes), "byteLength": len(index_bytes), "target": 34963},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": len(positions), "type": "VEC3", "min": low, "max": high},
            {"bufferView": 1, "componentType": 5125, "count": 3 * len(triangles), "type": "SCALAR"},
        ],
    }
    with open(path, "w") as stream:
        json.dump(document, stream)


def write_asset_tree(root, models=6):
    """A folder as artists leave them: OBJ models with materials, one in a
    subfolder, a glTF with its buffer, a broken OBJ, notes and a settings file."""
    os.makedirs(os.path.join(root, "props", "crates"))
    for k in range(models):
        write_obj(os.path.join(root, f"hero_{k:02d}.obj"), columns=8 + k, rows=7)
    write_obj(os.path.join(root, "props", "crates", "crate.obj"), columns=12, rows=9)
    write_gltf(os.path.join(root, "props", "sheet.gltf"))
    write_obj(os.path.join(root, "props", "broken.obj"), material=False, broken=True)
    with open(os.path.join(root, "notes.txt"), "w") as stream:
        stream.write("not a model\n")
    with open(os.path.join(root, "props", "settings.xml"), "w") as stream:
        stream.write("<settings><lod>0.5</lod></settings>\n")


def tree_files(root):
    """Every file under root, relative, sorted."""
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in names]
    return sorted(found)


def assert_same_trees(expected, actual):
    """The same files under both folders, byte for byte."""
    assert tree_files(actual) == tree_files(expected)
    for name in tree_files(expected):
        assert filecmp.cmp(os.path.join(expected, name), os.path.join(actual, name), shallow=False), name


def without_times(document):
    """A report's JSON without its timings and the two folder names, to compare runs."""
    files = [{key: value for key, value in record.items() if key != "seconds"} for record in document["files"]]
    totals = {key: value for key, value in document["totals"].items() if key != "seconds"}
    return {"files": files, "totals": totals}
