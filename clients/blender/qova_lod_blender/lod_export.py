"""Where the levels live (a collection per original, shown or hidden as one)
and how a LOD chain leaves Blender: one FBX with each chain under a group
node, one glTF with MSFT_lod, or one file per level.

Blender's FBX exporter writes an empty's NodeAttribute with the class its
"fbx_type" custom property names: the Unreal layout sets it to "LodGroup",
the node type FBX readers take as a LOD group, with each child a level in
order.
"""

import contextlib
import json
import os
import struct

import bpy
import mathutils

from . import lod_build

COLLECTION_KEY = "qova_lod_collection"  # on a levels' collection: the original it holds levels of
GROUP_SUFFIX = "_LODGroup"
FBX_LOD_GROUP = "LodGroup"

GLB_MAGIC, GLB_VERSION = 0x46546C67, 2
GLB_JSON, GLB_BIN = 0x4E4F534A, 0x004E4942


def base_name(name):
    return name[:-len("_LOD0")] if name.endswith("_LOD0") else name


def levels_of(obj):
    return sorted(lod_build.earlier_levels(obj), key=lambda o: o.get(lod_build.LEVEL_KEY, 0))


def levels_collection(obj, scene):
    """The collection "<object> LODs" holding the object's levels, made
    inside the object's first collection when missing."""
    for collection in bpy.data.collections:
        if collection.get(COLLECTION_KEY) == obj:
            return collection
    collection = bpy.data.collections.new(f"{base_name(obj.name)} LODs")
    collection[COLLECTION_KEY] = obj
    parent = obj.users_collection[0] if obj.users_collection else scene.collection
    parent.children.link(collection)
    collection.hide_viewport = not scene.qova_lod.show_levels
    return collection


def levels_collections():
    return [c for c in bpy.data.collections if COLLECTION_KEY in c]


def show_levels(shown):
    for collection in levels_collections():
        collection.hide_viewport = not shown


def remove_empty_collections():
    """Removes the levels' collections left empty; one whose original was
    deleted is no one's any more and goes too once empty."""
    for collection in list(bpy.data.collections):
        if COLLECTION_KEY in collection and not collection.objects and not collection.children:
            bpy.data.collections.remove(collection)


@contextlib.contextmanager
def everything_shown(view_layer):
    """The levels' collections shown while exporting (a hidden object cannot
    be selected), the selection restored afterwards."""
    hidden = [c for c in levels_collections() if c.hide_viewport]
    selected = [o for o in view_layer.objects if o.select_get()]
    active = view_layer.objects.active
    try:
        for collection in hidden:
            collection.hide_viewport = False
        view_layer.update()
        yield
    finally:
        for obj in view_layer.objects:
            obj.select_set(obj in selected)
        view_layer.objects.active = active
        for collection in hidden:
            collection.hide_viewport = True
        view_layer.update()


def select_for_export(view_layer, objects):
    """Selects the objects and the rigs that deform them; returns them all in
    order, rigs first: the order the FBX exporter writes a node's children in."""
    for obj in view_layer.objects:
        obj.select_set(False)
    ordered = []
    for obj in objects:
        for modifier in getattr(obj, "modifiers", ()):  # the rig goes along, for the skin
            if modifier.type == 'ARMATURE' and modifier.object is not None and modifier.object not in ordered:
                ordered.insert(0, modifier.object)
        ordered.append(obj)
    for obj in ordered:
        obj.select_set(True)
    return ordered


def _saved_parenting(obj):
    return (obj.parent, obj.parent_type, obj.parent_bone, obj.matrix_parent_inverse.copy(),
            obj.matrix_basis.copy())


def _restore_parenting(obj, saved):
    parent, parent_type, parent_bone, inverse, basis = saved
    obj.parent = parent
    obj.parent_type = parent_type
    if parent_type == 'BONE':
        obj.parent_bone = parent_bone
    obj.matrix_parent_inverse = inverse
    obj.matrix_basis = basis


@contextlib.contextmanager
def grouped(chains, engine, scene, view_layer):
    """Each chain's members under a new empty NAME_LODGroup, where the
    original's parent was and with every member's world transform kept; the
    empty is a FBX LOD group for Unreal. Afterwards the parenting is as it
    was and the empties are gone."""
    groups, saved = [], []
    try:
        for chain in chains:
            original = chain[0]
            group = bpy.data.objects.new(base_name(original.name) + GROUP_SUFFIX, None)
            scene.collection.objects.link(group)
            groups.append(group)
            if engine == 'UNREAL':
                group["fbx_type"] = FBX_LOD_GROUP
            if original.parent is not None:
                group.parent = original.parent
                group_world = original.parent.matrix_world.copy()
            else:
                group_world = mathutils.Matrix.Identity(4)
            group.matrix_parent_inverse = mathutils.Matrix.Identity(4)
            group.matrix_basis = mathutils.Matrix.Identity(4)
            for member in chain:
                saved.append((member, _saved_parenting(member)))
                world, basis = member.matrix_world.copy(), member.matrix_basis.copy()
                member.parent = group
                member.parent_type = 'OBJECT'
                member.matrix_parent_inverse = group_world.inverted() @ world @ basis.inverted()
        view_layer.update()
        yield groups
    finally:
        for member, values in reversed(saved):
            _restore_parenting(member, values)
        for group in groups:
            bpy.data.objects.remove(group)
        view_layer.update()


def export_fbx(path, ordered):
    # The exporter takes the selection in the context's order; a LOD group's
    # children must come LOD0 first.
    with bpy.context.temp_override(selected_objects=ordered):
        result = bpy.ops.export_scene.fbx(filepath=path, use_selection=True,
                                          object_types={'EMPTY', 'MESH', 'ARMATURE'}, add_leaf_bones=False,
                                          bake_anim=False)
    if result != {'FINISHED'}:
        raise OSError(f"Blender's FBX exporter did not write {path}")


def export_gltf(path):
    export_format = 'GLB' if path.lower().endswith(".glb") else 'GLTF_SEPARATE'
    result = bpy.ops.export_scene.gltf(filepath=path, export_format=export_format, use_selection=True,
                                       export_animations=False)
    if result != {'FINISHED'}:
        raise OSError(f"Blender's glTF exporter did not write {path}")


# --- MSFT_lod on Blender's glTF --------------------------------------------------

def read_gltf_json(path):
    """The glTF's JSON and, for a .glb, its binary chunk (or None)."""
    with open(path, "rb") as stream:
        data = stream.read()
    if not path.lower().endswith(".glb"):
        return json.loads(data.decode("utf-8")), None
    if len(data) < 20:
        raise ValueError(f"{path}: too short for a GLB")
    magic, version, length = struct.unpack_from("<III", data, 0)
    if magic != GLB_MAGIC or version != GLB_VERSION or length != len(data):
        raise ValueError(f"{path}: not a version 2 GLB of its stated length")
    chunk_length, chunk_type = struct.unpack_from("<II", data, 12)
    if chunk_type != GLB_JSON or 20 + chunk_length > len(data):
        raise ValueError(f"{path}: its first chunk is not the JSON")
    document = json.loads(data[20:20 + chunk_length].decode("utf-8"))
    binary, offset = None, 20 + chunk_length
    if offset + 8 <= len(data):
        bin_length, bin_type = struct.unpack_from("<II", data, offset)
        if bin_type != GLB_BIN or offset + 8 + bin_length > len(data):
            raise ValueError(f"{path}: its second chunk is not the binary buffer")
        binary = data[offset + 8:offset + 8 + bin_length]
    return document, binary


def write_gltf_json(path, document, binary):
    text = json.dumps(document, separators=(",", ":")).encode("utf-8")
    if not path.lower().endswith(".glb"):
        data = text
    else:
        text += b" " * (-len(text) % 4)
        pieces = [struct.pack("<II", len(text), GLB_JSON), text]
        if binary is not None:
            padded = binary + b"\0" * (-len(binary) % 4)
            pieces += [struct.pack("<II", len(padded), GLB_BIN), padded]
        body = b"".join(pieces)
        data = struct.pack("<III", GLB_MAGIC, GLB_VERSION, 12 + len(body)) + body
    partial = path + ".partial"
    with open(partial, "wb") as stream:
        stream.write(data)
    os.replace(partial, path)


def add_msft_lod(document, chains):
    """LOD0's node lists its levels' nodes in MSFT_lod; the levels' nodes
    leave the scene tree (a viewer reaches them through LOD0). Returns the
    chains' names that were not all found."""
    nodes = document.get("nodes", [])
    by_name = {}
    for index, node in enumerate(nodes):
        by_name.setdefault(node.get("name"), index)
    missing = []
    for names in chains:
        found = [by_name.get(name) for name in names]
        if any(index is None for index in found) or len(found) < 2:
            missing.append(names[0])
            continue
        first, levels = found[0], found[1:]
        nodes[first].setdefault("extensions", {})["MSFT_lod"] = {"ids": levels}
        dropped = set(levels)
        for node in nodes:
            if "children" in node:
                node["children"] = [c for c in node["children"] if c not in dropped]
                if not node["children"]:
                    del node["children"]
        for scene in document.get("scenes", []):
            scene["nodes"] = [n for n in scene.get("nodes", []) if n not in dropped]
    if len(missing) < len(chains):
        used = document.setdefault("extensionsUsed", [])
        if "MSFT_lod" not in used:
            used.append("MSFT_lod")
    return missing
