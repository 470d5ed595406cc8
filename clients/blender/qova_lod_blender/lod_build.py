"""From a Blender object to LOD objects: read the mesh in its rest state,
weld its corners into the vertices the filter sees, and build each level as a
new object that shares the original's materials, UV maps, vertex groups,
shape keys, parent and Armature modifiers.

Levels keep the original's own Blender vertices (only the faces change), so
vertex groups and shape keys carry over vertex by vertex.

A mesh deformed by an Armature modifier goes with a few poses of itself and
its bones' weights, as qova-lod-mesh sends a skinned part: a level that fails
to hold a bone is asked again with more locked (lod_jobs.py), so that joint
rings survive and no bone is left without a vertex.
"""

import contextlib
import math
import zlib

import bpy
import mathutils
import numpy as np

from . import lod_bones

SOURCE_KEY = "qova_lod_source"  # on each LOD object: the object it was made from
LEVEL_KEY = "qova_lod_level"

# A vertex's lock byte in the extended request.
VERTEX_LOCK = lod_bones.VERTEX_LOCK
VERTEX_PROTECT = 0x02  # with permissive collapses: its UV seam is kept
# Poses of a rig: its action at a quarter, half and three quarters, or as many
# seeded bends of every bone.
POSE_COUNT = 3
SEEDED_POSE_ANGLE = 0.61  # radians, about 35 degrees


class LodSource:
    """One object's mesh as the filter gets it, plus what its levels need."""

    def __init__(self):
        self.name = ""
        self.triangles = 0
        self.positions = None   # split vertices, (S, 3) float32
        self.attributes = None  # (S, A) float32, or None for positions alone
        self.weights = None
        self.indices = None     # (T, 3) uint32 into the split vertices
        self.split_vertex = None    # Blender vertex of each split vertex
        self.split_corner = None    # one loop index of each split vertex
        self.split_material = None
        self.vertex_co = None       # rest positions of the Blender vertices, (V, 3)
        self.loop_smooth = None     # per loop: its face is smooth
        self.loop_normals = None    # (L, 3)
        self.uv_layers = []         # (name, (L, 2) array), in order
        self.active_uv = -1
        self.vertex_weights = []    # per Blender vertex: [(group index, weight)]
        self.shape_keys = None      # [(key block, (V, 3) positions)] or None
        self.shape_keys_dropped = False
        self.custom_normals = False
        self.corners_welded = False  # an attribute weighted 0 was left out of the weld
        self.corner_faces = None    # per corner of the mesh's triangles: its triangle
        self.corner_filter_vertex = None
        self.corner_loops = None
        self.corner_centers = None  # each corner's triangle's centre, (3T, 3)
        self.poses = []             # [(S, 3) float32]: the mesh posed, per split vertex
        self.pose_source = ""       # "action" or "seeded" when there are poses
        self.vertex_lock = None     # (S,) uint8: locked where parts meet, or None
        self.bone_weights = None    # lod_bones.BoneWeights, with an armature that weights the mesh
        self.uv_seams = None        # (S,) uint8: VERTEX_PROTECT on UV seams, or None
        self.normal_column = None   # where the corner normals start in attributes, when sent
        self.uv_column = None       # where the active UV map starts in attributes, when sent
        self.meeting_locked = 0     # border vertices locked where another selected part meets this one


@contextlib.contextmanager
def rest_state(obj, view_layer):
    """Armature deformation off and only the reference shape key shown, while
    the mesh is read: the levels get the same Armature modifiers and shape
    keys back, so neither may be baked into their rest positions."""
    saved_modifiers = [(m, m.show_viewport) for m in obj.modifiers if m.type == 'ARMATURE']
    armature = obj.parent if obj.parent is not None and obj.parent_type == 'ARMATURE' else None
    saved_pose = armature.data.pose_position if armature is not None and armature.type == 'ARMATURE' else None
    key = obj.data.shape_keys
    saved_shape = (obj.show_only_shape_key, obj.active_shape_key_index) if key is not None else None
    try:
        for modifier, _ in saved_modifiers:
            modifier.show_viewport = False
        if saved_pose is not None:
            armature.data.pose_position = 'REST'
        if key is not None:
            obj.show_only_shape_key = True
            obj.active_shape_key_index = list(key.key_blocks).index(key.reference_key)
        view_layer.update()
        yield
    finally:
        for modifier, shown in saved_modifiers:
            modifier.show_viewport = shown
        if saved_pose is not None:
            armature.data.pose_position = saved_pose
        if saved_shape is not None:
            obj.show_only_shape_key, obj.active_shape_key_index = saved_shape
        view_layer.update()


def _get(collection, attribute, count, dtype, width=1):
    values = np.empty(count * width, dtype=dtype)
    collection.foreach_get(attribute, values)
    return values.reshape(-1, width) if width > 1 else values


def _corner_normals(mesh, custom):
    """Each corner's normal. Blender sums face normals into vertex normals
    on several threads in no fixed order, so its smooth normals differ in the
    last bits from run to run, and a weld on them would too: without custom
    normals or auto smooth they are computed here, in a fixed order."""
    if not custom:
        return _own_corner_normals(mesh)
    if hasattr(mesh, "corner_normals"):  # Blender 4.1 and later
        return _get(mesh.corner_normals, "vector", len(mesh.loops), np.float32, 3)
    mesh.calc_normals_split()
    return _get(mesh.loops, "normal", len(mesh.loops), np.float32, 3)


def _normalized(vectors):
    length = np.sqrt((vectors * vectors).sum(axis=1))
    out = np.zeros_like(vectors)
    nonzero = length > 0
    out[nonzero] = vectors[nonzero] / length[nonzero, None]
    return out


def _own_corner_normals(mesh):
    """Flat faces: the face's normal; smooth faces: the vertex's, the face
    normals around it weighted by their corner angles (as Blender does),
    summed in loop order in float64."""
    co = _get(mesh.vertices, "co", len(mesh.vertices), np.float32, 3).astype(np.float64)
    loop_vertex = _get(mesh.loops, "vertex_index", len(mesh.loops), np.int32).astype(np.int64)
    face_count = len(mesh.polygons)
    starts = _get(mesh.polygons, "loop_start", face_count, np.int32).astype(np.int64)
    totals = _get(mesh.polygons, "loop_total", face_count, np.int32).astype(np.int64)
    smooth = _get(mesh.polygons, "use_smooth", face_count, bool)
    loop_face = np.repeat(np.arange(face_count), totals)
    position = np.arange(len(loop_vertex)) - starts[loop_face]
    following = starts[loop_face] + (position + 1) % totals[loop_face]
    preceding = starts[loop_face] + (position - 1) % totals[loop_face]
    here = co[loop_vertex]
    to_next, to_previous = co[loop_vertex[following]] - here, co[loop_vertex[preceding]] - here
    # Newell's normal of each face: right for any planar or bent polygon.
    face_normal = np.zeros((face_count, 3))
    np.add.at(face_normal, loop_face, np.cross(here, co[loop_vertex[following]]))
    face_normal = _normalized(face_normal)
    cosine = (_normalized(to_next) * _normalized(to_previous)).sum(axis=1)
    angle = np.arccos(np.clip(cosine, -1.0, 1.0))
    vertex_normal = np.zeros((len(co), 3))
    np.add.at(vertex_normal, loop_vertex, face_normal[loop_face] * angle[:, None])
    vertex_normal = _normalized(vertex_normal)
    corner = np.where(smooth[loop_face][:, None], vertex_normal[loop_vertex], face_normal[loop_face])
    return corner.astype(np.float32)


def read_source(obj, context, normal_weight, uv_weight):
    """The object's evaluated mesh in rest state, triangulated and welded;
    with an armature, its poses and its bones' weights."""
    source = LodSource()
    source.name = obj.name
    with rest_state(obj, context.view_layer):
        evaluated = obj.evaluated_get(context.evaluated_depsgraph_get())
        mesh = evaluated.to_mesh()
        try:
            _read_mesh(mesh, obj, source, normal_weight, uv_weight)
        finally:
            evaluated.to_mesh_clear()
        if source.triangles and obj.data.shape_keys is not None:
            _read_shape_keys(obj, context, source)
    rig = deforming_armature(obj)
    if source.triangles and rig is not None:
        _read_bone_weights(obj, rig, source)
        source.poses, source.pose_source = _read_poses(obj, rig, context, source)
    return source


def deforming_armature(obj):
    """The armature object of the object's first Armature modifier, or None."""
    for modifier in obj.modifiers:
        if modifier.type == 'ARMATURE' and modifier.object is not None and modifier.object.type == 'ARMATURE':
            return modifier.object
    return None


def _read_bone_weights(obj, rig, source):
    """The bones' weights of the mesh, for the level threads to tell which
    bones a level holds and what to lock when it does not."""
    bone_index = {bone.name: k for k, bone in enumerate(rig.data.bones)}
    group_bone = {k: bone_index[group.name] for k, group in enumerate(obj.vertex_groups) if group.name in bone_index}
    if not group_bone:
        return
    source.bone_weights = lod_bones.read_bone_weights(source.vertex_weights, group_bone, len(bone_index),
                                                      source.split_vertex, source.indices)


# Border points of two parts this close, as a share of the diagonal of all
# border points, meet: the same as qova-lod-mesh's.
MEETING_DISTANCE = 1e-5


def border_vertices(source):
    """The Blender vertices on an open border of the source's triangles:
    vertices at one position count as one, so a part split at a seam has no
    border there."""
    bits = np.ascontiguousarray(source.vertex_co).view(np.uint32).reshape(-1, 3)
    _, group = np.unique(bits, axis=0, return_inverse=True)
    group = group.reshape(-1)
    corners = group[source.split_vertex[source.indices.astype(np.int64)]]
    edges = np.sort(np.concatenate([corners[:, [0, 1]], corners[:, [1, 2]], corners[:, [2, 0]]]), axis=1)
    edges = edges[edges[:, 0] != edges[:, 1]]
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    border_groups = np.zeros(group.max() + 1, dtype=bool)
    border_groups[unique[counts == 1].reshape(-1)] = True
    used = np.zeros(len(source.vertex_co), dtype=bool)
    used[source.split_vertex[source.indices.reshape(-1)]] = True
    return np.flatnonzero(border_groups[group] & used)


def lock_meeting_borders(parts):
    """Locks the border vertices of each (object, source) where another
    part's border meets it in world space, so the parts of one character
    stay closed where they join. Returns how many were locked per source."""
    points = []  # (part, Blender vertex, world position)
    for k, (obj, source) in enumerate(parts):
        vertices = border_vertices(source)
        if len(vertices) == 0:
            continue
        matrix = np.array(obj.matrix_world, dtype=np.float64)
        co = source.vertex_co[vertices].astype(np.float64)
        world = co @ matrix[:3, :3].T + matrix[:3, 3]
        finite = np.isfinite(world).all(axis=1)
        points.append((k, vertices[finite], world[finite]))
    locked = [0] * len(parts)
    if len({k for k, _, _ in points}) < 2:
        return locked
    everything = np.concatenate([world for _, _, world in points])
    diagonal = float(np.linalg.norm(everything.max(axis=0) - everything.min(axis=0)))
    if not diagonal > 0:
        return locked
    reach = MEETING_DISTANCE * diagonal
    low = everything.min(axis=0)
    cells = {}
    for k, vertices, world in points:
        for vertex, cell, at in zip(vertices.tolist(), np.floor((world - low) / reach).astype(np.int64).tolist(),
                                    world):
            cells.setdefault(tuple(cell), []).append((k, vertex, at))
    meeting = [set() for _ in parts]
    offsets = [(dx, dy, dz) for dx in (-1, 0, 1) for dy in (-1, 0, 1) for dz in (-1, 0, 1)]
    for (x, y, z), members in cells.items():
        for k, vertex, at in members:
            for dx, dy, dz in offsets:
                others = cells.get((x + dx, y + dy, z + dz), ())
                if any(o != k and ((p - at) ** 2).sum() <= reach * reach for o, _, p in others):
                    meeting[k].add(vertex)
                    break
    for k, (_, source) in enumerate(parts):
        if not meeting[k]:
            continue
        keep = np.zeros(len(source.vertex_co), dtype=bool)
        keep[sorted(meeting[k])] = True
        flags = np.where(keep[source.split_vertex], VERTEX_LOCK, 0).astype(np.uint8)
        source.vertex_lock = flags if source.vertex_lock is None else source.vertex_lock | flags
        locked[k] = len(meeting[k])
    return locked


def _mix64(value):
    mask = (1 << 64) - 1
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & mask
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & mask
    return value ^ (value >> 31)


def seeded_rotation(pose, name):
    """The rotation seeded for a bone in one pose, from a fixed hash of its
    name: a random axis and an angle of half to all of SEEDED_POSE_ANGLE, the
    same on every run and machine."""
    state = _mix64((pose << 32) | zlib.crc32(name.encode("utf-8")))

    def signed_unit():
        nonlocal state
        state = _mix64((state + 0x9E3779B97F4A7C15) & ((1 << 64) - 1))
        return (state >> 40) / float(1 << 23) - 1.0

    axis, length = (1.0, 0.0, 0.0), 0.0
    for _ in range(16):  # an axis from the unit ball, not the cube's corners
        candidate = (signed_unit(), signed_unit(), signed_unit())
        length = math.sqrt(sum(a * a for a in candidate))
        if 0.05 < length <= 1.0:
            axis = candidate
            break
    angle = SEEDED_POSE_ANGLE * (0.5 + 0.5 * abs(signed_unit()))
    return mathutils.Quaternion(mathutils.Vector(axis).normalized(), angle)


_BONE_CHANNELS = ("location", "rotation_quaternion", "rotation_euler", "rotation_axis_angle", "scale")


@contextlib.contextmanager
def posing(obj, rig, context):
    """Armature deformation on and only the reference shape key shown, while
    poses are read; afterwards the rig's pose channels, its pose setting and
    the scene's frame are as they were, to the bit."""
    scene, view_layer = context.scene, context.view_layer
    saved_frame = scene.frame_current, scene.frame_subframe
    saved_channels = [(bone, [tuple(getattr(bone, c)) for c in _BONE_CHANNELS]) for bone in rig.pose.bones]
    saved_pose_position = rig.data.pose_position
    key = obj.data.shape_keys
    saved_shape = (obj.show_only_shape_key, obj.active_shape_key_index) if key is not None else None
    try:
        rig.data.pose_position = 'POSE'
        if key is not None:
            obj.show_only_shape_key = True
            obj.active_shape_key_index = list(key.key_blocks).index(key.reference_key)
        yield scene
    finally:
        if (scene.frame_current, scene.frame_subframe) != saved_frame:
            scene.frame_set(saved_frame[0], subframe=saved_frame[1])
        for bone, values in saved_channels:
            for channel, value in zip(_BONE_CHANNELS, values):
                setattr(bone, channel, value)
        rig.data.pose_position = saved_pose_position
        if saved_shape is not None:
            obj.show_only_shape_key, obj.active_shape_key_index = saved_shape
        view_layer.update()


def _action_frames(rig):
    action = rig.animation_data.action if rig.animation_data is not None else None
    if action is None:
        return []
    start, end = action.frame_range
    if not end > start:
        return []
    return [start + (end - start) * (k + 1) / (POSE_COUNT + 1) for k in range(POSE_COUNT)]


def _read_poses(obj, rig, context, source):
    """The mesh deformed in POSE_COUNT poses, per split vertex in the object's
    own space: the rig's action sampled inside its range, or without one,
    every bone bent by its seeded rotation. None when a pose would change the
    vertex count (a modifier after the armature that does)."""
    frames = _action_frames(rig)
    poses = []
    with posing(obj, rig, context) as scene:
        for pose in range(POSE_COUNT):
            if frames:
                whole = math.floor(frames[pose])
                scene.frame_set(int(whole), subframe=frames[pose] - whole)
            else:
                for bone in rig.pose.bones:
                    bone.matrix_basis = seeded_rotation(pose, bone.name).to_matrix().to_4x4()
            context.view_layer.update()
            evaluated = obj.evaluated_get(context.evaluated_depsgraph_get())
            mesh = evaluated.to_mesh()
            try:
                if len(mesh.vertices) != len(source.vertex_co):
                    return [], ""
                posed = _get(mesh.vertices, "co", len(mesh.vertices), np.float32, 3)
            finally:
                evaluated.to_mesh_clear()
            if not np.isfinite(posed).all():
                return [], ""
            poses.append(posed[source.split_vertex])
    return poses, "action" if frames else "seeded"


def _read_shape_keys(obj, context, source):
    """Each shape key through the same modifiers, one evaluation each: with
    the key shown alone, the evaluated vertices are the key's positions, so
    a subdivided or mirrored mesh keeps its shape keys too."""
    key = obj.data.shape_keys
    source.shape_keys = []
    for index, block in enumerate(key.key_blocks):
        if block == key.reference_key:
            source.shape_keys.append((block, source.vertex_co))
            continue
        # Shown alone, a muted key would show the reference and a key's vertex
        # group would mask it; the levels get both settings back as they are.
        saved = block.mute, block.vertex_group
        block.mute, block.vertex_group = False, ""
        obj.active_shape_key_index = index
        context.view_layer.update()
        evaluated = obj.evaluated_get(context.evaluated_depsgraph_get())
        mesh = evaluated.to_mesh()
        try:
            if len(mesh.vertices) != len(source.vertex_co):
                # The modifiers do not keep one vertex count across shapes.
                source.shape_keys, source.shape_keys_dropped = None, True
                return
            source.shape_keys.append((block, _get(mesh.vertices, "co", len(mesh.vertices), np.float32, 3)))
        finally:
            evaluated.to_mesh_clear()
            block.mute, block.vertex_group = saved


def _read_mesh(mesh, obj, source, normal_weight, uv_weight):
    mesh.calc_loop_triangles()
    vertex_count, loop_count = len(mesh.vertices), len(mesh.loops)
    triangle_count = len(mesh.loop_triangles)
    source.triangles = triangle_count
    if triangle_count == 0:
        return

    source.vertex_co = _get(mesh.vertices, "co", vertex_count, np.float32, 3)
    triangle_loops = _get(mesh.loop_triangles, "loops", triangle_count, np.int32, 3).reshape(-1).astype(np.int64)
    triangle_face = _get(mesh.loop_triangles, "polygon_index", triangle_count, np.int32)
    face_material = _get(mesh.polygons, "material_index", len(mesh.polygons), np.int32)
    face_smooth = _get(mesh.polygons, "use_smooth", len(mesh.polygons), bool)
    loop_vertex = _get(mesh.loops, "vertex_index", loop_count, np.int32)
    loop_face = np.repeat(np.arange(len(mesh.polygons)), _get(mesh.polygons, "loop_total", len(mesh.polygons),
                                                              np.int32))
    source.custom_normals = bool(getattr(obj.data, "use_auto_smooth", False) or obj.data.has_custom_normals)
    source.loop_normals = _corner_normals(mesh, source.custom_normals)
    source.loop_smooth = face_smooth[loop_face]
    source.uv_layers = [(layer.name, _get(layer.data, "uv", loop_count, np.float32, 2)) for layer in mesh.uv_layers]
    source.active_uv = mesh.uv_layers.active_index if mesh.uv_layers.active is not None else -1

    # Corners with the same vertex, material and weighted attributes (normal,
    # active UV) are one vertex to the filter; any difference splits them (a
    # seam it keeps). An attribute weighted 0 counts for nothing, so it
    # neither goes to the filter nor splits vertices: a flat-shaded or
    # seam-split mesh can still be reduced.
    corner_material = face_material[triangle_face].repeat(3)
    has_uv = source.active_uv >= 0
    corner_uvs = source.uv_layers[source.active_uv][1][triangle_loops] + np.float32(0.0) if has_uv else None
    columns, weights = [], []
    if normal_weight > 0:
        source.normal_column = len(weights)
        columns.append(source.loop_normals[triangle_loops] + np.float32(0.0))  # -0.0 and 0.0 weld
        weights += [normal_weight] * 3
    if has_uv and uv_weight > 0:
        source.uv_column = len(weights)
        columns.append(corner_uvs)
        weights += [uv_weight] * 2
    values = np.hstack(columns).astype(np.float32) if columns else np.zeros((len(triangle_loops), 0), np.float32)
    first, inverse = _weld(loop_vertex[triangle_loops], corner_material, values)
    source.split_corner = triangle_loops[first]
    source.split_vertex = loop_vertex[source.split_corner]
    source.split_material = corner_material[first]
    source.positions = source.vertex_co[source.split_vertex]
    source.indices = inverse.reshape(-1, 3).astype(np.uint32)
    if columns:
        source.attributes = values[first]
        source.weights = weights
    # Left out of the weld, normals or UVs may differ between the corners of
    # one filter vertex: each level corner then takes them from the nearest
    # original corner (see level_mesh).
    source.corners_welded = normal_weight <= 0 or (has_uv and uv_weight <= 0)
    if source.corners_welded:
        corner_positions = source.vertex_co[loop_vertex[triangle_loops]].reshape(-1, 3, 3)
        source.corner_centers = corner_positions.mean(axis=1).repeat(3, axis=0)
        source.corner_filter_vertex = inverse.reshape(-1)
        source.corner_loops = triangle_loops
    if has_uv:
        source.uv_seams = _uv_seam_flags(source, loop_vertex[triangle_loops], corner_uvs)

    source.vertex_weights = [[(g.group, g.weight) for g in v.groups] for v in mesh.vertices]


def _weld(corner_vertex, corner_material, values):
    """One vertex per distinct (Blender vertex, material, values): the first
    corner of each and, per corner, its vertex."""
    keys = np.hstack([corner_vertex.astype(np.uint32)[:, None], corner_material.astype(np.uint32)[:, None],
                      values.view(np.uint32)])
    keys = np.ascontiguousarray(keys)
    _, first, inverse = np.unique(keys.view(np.dtype((np.void, keys.shape[1] * 4))).reshape(-1),
                                  return_index=True, return_inverse=True)
    return first, inverse.reshape(-1)


def _uv_seam_flags(source, corner_vertex, corner_uvs):
    """VERTEX_PROTECT on every split vertex whose Blender vertex has corners
    with different UVs: what a permissive retry must not collapse across."""
    bits = corner_uvs.view(np.uint32)
    order = np.lexsort((bits[:, 1], bits[:, 0], corner_vertex))
    vertex_sorted, bits_sorted = corner_vertex[order], bits[order]
    differs = (vertex_sorted[1:] == vertex_sorted[:-1]) & (bits_sorted[1:] != bits_sorted[:-1]).any(axis=1)
    seam = np.zeros(len(source.vertex_co), dtype=bool)
    seam[vertex_sorted[1:][differs]] = True
    if not seam.any():
        return None
    return np.where(seam[source.split_vertex], VERTEX_PROTECT, 0).astype(np.uint8)


def _level_corner_loops(source, triangles):
    """The original loop each corner of the level's triangles takes its UVs,
    smoothing and normals from. Where the weld kept every attribute, any
    corner of the filter vertex has them; where it left one out, the corner
    whose triangle lies nearest the new triangle does (the same side of a
    seam)."""
    if not source.corners_welded:
        return source.split_corner[triangles].reshape(-1)
    wanted = triangles.reshape(-1)
    centers = source.vertex_co[source.split_vertex[triangles]].mean(axis=1).repeat(3, axis=0)
    # The mesh's corners grouped by their filter vertex; every level corner
    # looks at its filter vertex's group.
    order = np.argsort(source.corner_filter_vertex, kind="stable")
    starts = np.searchsorted(source.corner_filter_vertex[order], np.arange(len(source.split_vertex) + 1))
    counts = starts[wanted + 1] - starts[wanted]
    owner = np.repeat(np.arange(len(wanted)), counts)
    offsets = np.arange(len(owner)) - np.repeat(np.cumsum(counts) - counts, counts)
    candidate = order[starts[wanted].repeat(counts) + offsets]
    distance = ((source.corner_centers[candidate] - centers[owner]) ** 2).sum(axis=1)
    # The nearest candidate of each level corner: sorted by owner then distance, the first of each owner.
    ranked = np.lexsort((distance, owner))
    first_of_owner = np.concatenate(([True], owner[ranked][1:] != owner[ranked][:-1]))
    return source.corner_loops[candidate[ranked][first_of_owner]]


def _moved_split_values(source, moved):
    """Per split vertex: its position and attributes, the moved ones where the
    filter moved them."""
    vertices, positions, attributes = moved
    split_positions = source.positions.copy()
    split_positions[vertices] = positions
    split_attributes = None
    if source.attributes is not None and attributes is not None:
        split_attributes = source.attributes.copy()
        split_attributes[vertices] = attributes
    return split_positions, split_attributes


def _moved_vertex_co(source, triangles, used, split_positions):
    """Each used Blender vertex at the mean of its split vertices' moved
    places (a seam's sides move together, so that is their common place),
    held inside the original's bounds: the library steps slightly outside a
    curved surface, and a level should not grow past its original."""
    split_used = np.unique(triangles)
    owner = np.searchsorted(used, source.split_vertex[split_used])
    total = np.zeros((len(used), 3))
    np.add.at(total, owner, split_positions[split_used].astype(np.float64))
    co = (total / np.bincount(owner, minlength=len(used))[:, None]).astype(np.float32)
    return np.clip(co, source.vertex_co.min(axis=0), source.vertex_co.max(axis=0))


def level_mesh(source, result_indices, name, moved=None):
    """A new mesh from the filter's triangles: the original vertices they use,
    with materials, smoothing, UVs and normals taken from the welded corners.
    With moved vertices (a level's outcome.moved), the vertices take their
    moved places, the active UV map the filter's blended UVs, and custom
    normals the blended normals. Returns the mesh, the Blender vertices used
    and, when moved, each one's offset from its original place (else None)."""
    triangles = np.asarray(result_indices, dtype=np.int64).reshape(-1, 3)
    corner_vertex = source.split_vertex[triangles]
    # Two split vertices of one Blender vertex would make a face with a
    # repeated corner, and two faces on the same three vertices are one too many.
    distinct = ((corner_vertex[:, 0] != corner_vertex[:, 1]) & (corner_vertex[:, 1] != corner_vertex[:, 2]) &
                (corner_vertex[:, 0] != corner_vertex[:, 2]))
    triangles, corner_vertex = triangles[distinct], corner_vertex[distinct]
    _, unique_faces = np.unique(np.sort(corner_vertex, axis=1), axis=0, return_index=True)
    unique_faces.sort()
    triangles, corner_vertex = triangles[unique_faces], corner_vertex[unique_faces]

    used = np.unique(corner_vertex)
    faces = np.searchsorted(used, corner_vertex)
    co, offsets, split_attributes = source.vertex_co[used], None, None
    if moved is not None:
        split_positions, split_attributes = _moved_split_values(source, moved)
        co = _moved_vertex_co(source, triangles, used, split_positions)
        offsets = co - source.vertex_co[used]
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(co.tolist(), [], faces.tolist())

    corner_loops = _level_corner_loops(source, triangles)  # the original loop of each new loop
    mesh.polygons.foreach_set("material_index", source.split_material[triangles[:, 0]].astype(np.int32))
    mesh.polygons.foreach_set("use_smooth", source.loop_smooth[corner_loops[0::3]])
    corner_split = triangles.reshape(-1)
    for k, (layer_name, uvs) in enumerate(source.uv_layers):
        layer = mesh.uv_layers.new(name=layer_name)
        if split_attributes is not None and k == source.active_uv and source.uv_column is not None:
            level_uvs = split_attributes[corner_split, source.uv_column:source.uv_column + 2]
        else:
            level_uvs = uvs[corner_loops]
        layer.data.foreach_set("uv", np.ascontiguousarray(level_uvs, dtype=np.float32).reshape(-1))
    if source.active_uv >= 0:
        mesh.uv_layers.active_index = source.active_uv
    mesh.validate(clean_customdata=False)
    if source.custom_normals and len(mesh.loops) == len(corner_loops):
        if hasattr(mesh, "use_auto_smooth"):
            mesh.use_auto_smooth = True
        if split_attributes is not None and source.normal_column is not None:
            column = source.normal_column
            normals = _normalized(split_attributes[corner_split, column:column + 3].astype(np.float64))
        else:
            normals = source.loop_normals[corner_loops]
        mesh.normals_split_custom_set(normals.tolist())
    mesh.update()
    return mesh, used, offsets


def _copy_settings(source, target, skip=("name", "type", "rna_type")):
    for prop in source.bl_rna.properties:
        if prop.is_readonly or prop.identifier in skip:
            continue
        try:
            setattr(target, prop.identifier, getattr(source, prop.identifier))
        except (AttributeError, TypeError, ValueError):
            pass  # a setting this Blender will not take from a script


def level_object(obj, source, mesh, used, name, level, collection, offsets=None):
    """The level as an object in the given collection, with the original's
    parent, transform, material slots, vertex groups, shape keys and Armature
    modifiers. With offsets (moved vertices), every shape key moves its
    vertices by the same offsets, so each keeps its shape."""
    for k in range(len(obj.material_slots)):
        mesh.materials.append(obj.data.materials[k] if k < len(obj.data.materials) else None)
    lod = bpy.data.objects.new(name, mesh)
    collection.objects.link(lod)
    for k, slot in enumerate(obj.material_slots):
        if slot.link == 'OBJECT':
            lod.material_slots[k].link = 'OBJECT'
            lod.material_slots[k].material = slot.material

    lod.parent = obj.parent
    lod.parent_type = obj.parent_type
    if obj.parent_type == 'BONE':
        lod.parent_bone = obj.parent_bone
    elif obj.parent_type in ('VERTEX', 'VERTEX_3'):
        lod.parent_vertices = obj.parent_vertices[:]
    lod.matrix_parent_inverse = obj.matrix_parent_inverse.copy()
    lod.rotation_mode = obj.rotation_mode
    lod.matrix_basis = obj.matrix_basis.copy()

    # Vertex groups in the original's order, so group indices agree.
    for group in obj.vertex_groups:
        lod.vertex_groups.new(name=group.name).lock_weight = group.lock_weight
    groups_count = len(lod.vertex_groups)
    batches = {}
    for new_index, old_index in enumerate(used.tolist()):
        for group, weight in source.vertex_weights[old_index]:
            if group < groups_count:
                batches.setdefault((group, weight), []).append(new_index)
    for (group, weight), members in batches.items():
        lod.vertex_groups[group].add(members, weight, 'REPLACE')

    if source.shape_keys:
        key = obj.data.shape_keys
        blocks = {}
        for block, positions in source.shape_keys:
            new_block = lod.shape_key_add(name=block.name, from_mix=False)
            block_co = positions[used] if offsets is None else positions[used] + offsets
            new_block.data.foreach_set("co", block_co.reshape(-1))
            for attribute in ("value", "slider_min", "slider_max", "mute", "interpolation", "vertex_group"):
                setattr(new_block, attribute, getattr(block, attribute))
            blocks[block.name] = new_block
        for block, _ in source.shape_keys:
            blocks[block.name].relative_key = blocks[block.relative_key.name]
        lod.data.shape_keys.use_relative = key.use_relative
        lod.data.shape_keys.eval_time = key.eval_time

    for modifier in obj.modifiers:
        if modifier.type == 'ARMATURE':
            _copy_settings(modifier, lod.modifiers.new(modifier.name, 'ARMATURE'))

    lod[SOURCE_KEY] = obj
    lod[LEVEL_KEY] = level
    return lod


def earlier_levels(obj):
    return [other for other in bpy.data.objects if other.get(SOURCE_KEY) == obj]


def remove_object(obj):
    mesh = obj.data
    bpy.data.objects.remove(obj)
    if mesh is not None and mesh.users == 0:
        bpy.data.meshes.remove(mesh)
