"""Runs inside Blender (background mode): installs the add-on's zip, builds two
scenes and checks the LOD objects the operator makes.

    blender -b --factory-startup --python-exit-code 1 --python test_addon.py -- --zip ADDON.zip --filter PATH
"""

import argparse
import math
import os
import sys
import tempfile
import time
import types

import bpy
import mathutils

RATIOS = (0.5, 0.25, 0.125)
failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print(f"FAILED: {what}")


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--filter", required=True)
    return parser.parse_args(sys.argv[sys.argv.index("--") + 1:])


def clear_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj)
    for collection in (bpy.data.meshes, bpy.data.armatures, bpy.data.materials, bpy.data.collections):
        for block in list(collection):
            collection.remove(block)


def select_only(obj):
    for other in bpy.context.view_layer.objects:
        other.select_set(False)
    obj.select_set(True)
    bpy.context.view_layer.objects.active = obj


def generate(**settings):
    # The panel keeps its settings between tests: each run moves vertices
    # (the default) unless it asks for exact ones.
    settings.setdefault("exact_vertices", False)
    scene_settings = bpy.context.scene.qova_lod
    for name, value in settings.items():
        setattr(scene_settings, name, value)
    return bpy.ops.object.qova_generate_lods()


def evaluated_triangles(obj):
    evaluated = obj.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    count = sum(len(p.vertices) - 2 for p in mesh.polygons)
    evaluated.to_mesh_clear()
    return count


def levels_of(obj):
    return sorted((o for o in bpy.data.objects if o.get("qova_lod_source") == obj), key=lambda o: o["qova_lod_level"])


def key_of(co, digits=6):
    return tuple(round(c, digits) for c in co)


def groups_by_name(obj, vertex):
    return {obj.vertex_groups[g.group].name: g.weight for g in vertex.groups}


def check_triangle_counts(levels, triangles, ratios, label):
    check([o["qova_lod_level"] for o in levels] == list(range(1, len(ratios) + 1)), f"{label}: one object per level")
    for obj, ratio in zip(levels, ratios):
        target = round(ratio * triangles)
        count = len(obj.data.polygons)
        check(all(len(p.vertices) == 3 for p in obj.data.polygons), f"{obj.name}: triangles only")
        check(0.9 * target <= count <= target, f"{obj.name}: {count} triangles, near {target}")


# --- A subdivided, UV-mapped sphere with two materials -----------------------

def sphere_scene():
    clear_scene()
    bpy.ops.mesh.primitive_uv_sphere_add(segments=32, ring_count=16, radius=1.0)
    sphere = bpy.context.active_object
    sphere.name = "Sphere"
    bpy.ops.object.shade_smooth()
    for name in ("Top", "Bottom"):
        sphere.data.materials.append(bpy.data.materials.new(name))
    for polygon in sphere.data.polygons:
        polygon.material_index = 0 if polygon.center.z > 0 else 1
    group = sphere.vertex_groups.new(name="Height")
    for vertex in sphere.data.vertices:
        group.add([vertex.index], (vertex.co.z + 1.0) / 2.0, 'REPLACE')
    # A shape key under the subdivision, muted: the levels get it through the
    # modifier, muted as well.
    sphere.shape_key_add(name="Basis", from_mix=False)
    squash = sphere.shape_key_add(name="Squash", from_mix=False)
    for point in squash.data:
        point.co = (point.co.x * 1.3, point.co.y * 1.3, point.co.z * 0.6)
    squash.mute = True
    sphere.modifiers.new("Subdivision", 'SUBSURF').levels = 1
    # A user's object with a name a level would take: it must be left alone.
    bpy.data.objects.new("Sphere_LOD2", bpy.data.meshes.new("users_mesh"))
    bpy.context.scene.collection.objects.link(bpy.data.objects["Sphere_LOD2"])
    return sphere


def test_sphere(filter_path):
    sphere = sphere_scene()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = ""  # the bundled filter
    select_only(sphere)
    triangles = evaluated_triangles(sphere)
    # Exact: each level vertex is checked against the original vertex at its place.
    check(generate(ratios="0.5, 0.25, 0.125", name_original=False, exact_vertices=True) == {'FINISHED'},
          "sphere: the operator finished")
    levels = levels_of(sphere)
    check([o.name for o in levels] == ["Sphere_LOD1", "Sphere_LOD2.001", "Sphere_LOD3"],
          f"sphere: level names beside the user's Sphere_LOD2: {[o.name for o in levels]}")
    users = bpy.data.objects.get("Sphere_LOD2")
    check(users is not None and users.get("qova_lod_source") is None and users.data.name == "users_mesh",
          "sphere: the user's Sphere_LOD2 is untouched")
    check_triangle_counts(levels, triangles, RATIOS, "sphere")

    # What the levels are checked against: the subdivided mesh, since the
    # modifier is baked into them.
    evaluated = sphere.evaluated_get(bpy.context.evaluated_depsgraph_get())
    reference = evaluated.to_mesh()
    weights = {key_of(v.co): groups_by_name(sphere, v) for v in reference.vertices}
    corners = {(key_of(reference.vertices[loop.vertex_index].co), key_of(reference.uv_layers.active.data[k].uv))
               for k, loop in enumerate(reference.loops)}
    uv_names = [layer.name for layer in reference.uv_layers]
    evaluated.to_mesh_clear()

    for obj in levels:
        mesh = obj.data
        check([m.name for m in mesh.materials] == ["Top", "Bottom"], f"{obj.name}: the original's materials")
        used = {p.material_index for p in mesh.polygons}
        check(used == {0, 1}, f"{obj.name}: both materials used ({used})")
        wrong_side = [p.index for p in mesh.polygons if (p.center.z > 1e-4 and p.material_index != 0) or
                      (p.center.z < -1e-4 and p.material_index != 1)]
        check(not wrong_side, f"{obj.name}: each face keeps its material ({len(wrong_side)} on the wrong side)")
        check([layer.name for layer in mesh.uv_layers] == uv_names, f"{obj.name}: the original's UV maps")
        unknown = [k for k, loop in enumerate(mesh.loops)
                   if (key_of(mesh.vertices[loop.vertex_index].co), key_of(mesh.uv_layers.active.data[k].uv))
                   not in corners]
        check(not unknown, f"{obj.name}: every corner is an original corner with its UV ({len(unknown)} not)")
        mismatched = [v.index for v in mesh.vertices if weights.get(key_of(v.co)) != groups_by_name(obj, v)]
        check(not mismatched, f"{obj.name}: vertex group weights of the kept vertices ({len(mismatched)} differ)")
        check(len(obj.modifiers) == 0, f"{obj.name}: the subdivision is baked, not applied twice")
        check(all(p.use_smooth for p in mesh.polygons), f"{obj.name}: smooth shading kept")
        keys = obj.data.shape_keys.key_blocks if obj.data.shape_keys else []
        check([b.name for b in keys] == ["Basis", "Squash"] and keys["Squash"].mute,
              f"{obj.name}: the shape keys, Squash muted")

    # Unmuted and half on, each level's vertices sit where the subdivided
    # original's do.
    evaluated = sphere.evaluated_get(bpy.context.evaluated_depsgraph_get())
    rest_index = {key_of(vertex.co): vertex.index for vertex in evaluated.to_mesh().vertices}
    evaluated.to_mesh_clear()
    rest = world_positions(sphere)
    for obj in [sphere] + levels:
        obj.data.shape_keys.key_blocks["Squash"].mute = False
        obj.data.shape_keys.key_blocks["Squash"].value = 0.5
    bpy.context.view_layer.update()
    squashed = world_positions(sphere)
    for obj in levels:
        ours = world_positions(obj)
        off = max((squashed[rest_index[key_of(v.co)]] - ours[v.index]).length for v in obj.data.vertices)
        check(off < 1e-4, f"{obj.name}: follows the shape key through the subdivision (off by {off:.2e})")
    check(max((p - q).length for p, q in zip(squashed, rest)) > 0.1, "sphere: the shape key really moves the mesh")
    for obj in [sphere] + levels:
        obj.data.shape_keys.key_blocks["Squash"].value = 0.0

    # Again, with two levels and the original named _LOD0: the earlier levels
    # are replaced, the user's object still untouched.
    check(generate(ratios="0.5, 0.25", name_original=True) == {'FINISHED'}, "sphere: the second run finished")
    check(sphere.name == "Sphere_LOD0", f"sphere: the original renamed Sphere_LOD0 ({sphere.name})")
    check([o.name for o in levels_of(sphere)] == ["Sphere_LOD1", "Sphere_LOD2.001"],
          f"sphere: the second run replaced the levels ({[o.name for o in levels_of(sphere)]})")
    check(bpy.data.objects.get("Sphere_LOD3") is None, "sphere: the third level of the first run is gone")
    check(bpy.data.objects["Sphere_LOD2"].get("qova_lod_source") is None, "sphere: the user's object survives")

    # Refusals: bad ratios, and a filter path that is not a program.
    before = len(bpy.data.objects)
    for ratios, expected in [("0.5, 0.6", "ratios must decrease"), ("0.5, 1.0", "not above 0 and below 1"),
                             ("half", "is not a number")]:
        try:
            generate(ratios=ratios, name_original=False)
            check(False, f"sphere: ratios {ratios!r} refused")
        except RuntimeError as error:
            check(expected in str(error), f"sphere: ratios {ratios!r} refused with {expected!r}: {error}")
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = "/nonexistent/qova-character-lod"
    try:
        generate(ratios="0.5")
        check(False, "sphere: a missing filter is an error")
    except RuntimeError as error:
        check("filter: /nonexistent/qova-character-lod is not an executable file" in str(error),
              f"sphere: a missing filter is named: {error}")
    check(len(bpy.data.objects) == before, "sphere: refused runs add nothing")
    check([o.name for o in levels_of(sphere)] == ["Sphere_LOD1", "Sphere_LOD2.001"],
          "sphere: refused runs remove nothing")


# --- A skinned tube with an armature and a shape key -------------------------

def tube_scene():
    clear_scene()
    rings, segments, radius, height = 25, 24, 0.3, 2.0
    positions = [(radius * math.cos(2 * math.pi * s / segments), radius * math.sin(2 * math.pi * s / segments),
                  height * r / (rings - 1)) for r in range(rings) for s in range(segments)]
    faces = [(r * segments + s, r * segments + (s + 1) % segments, (r + 1) * segments + (s + 1) % segments,
              (r + 1) * segments + s) for r in range(rings - 1) for s in range(segments)]
    mesh = bpy.data.meshes.new("Tube")
    mesh.from_pydata(positions, [], faces)
    uv = mesh.uv_layers.new(name="UVMap")
    for polygon in mesh.polygons:
        for k, loop in zip(polygon.loop_indices, [(0, 0), (1, 0), (1, 1), (0, 1)]):
            r, s = divmod(faces[polygon.index][0], segments)
            uv.data[k].uv = ((s + loop[0]) / segments, (r + loop[1]) / (rings - 1))
    for polygon in mesh.polygons:
        polygon.use_smooth = True
    tube = bpy.data.objects.new("Tube", mesh)
    bpy.context.scene.collection.objects.link(tube)
    tube.location = (0.2, 0.0, 0.1)

    armature = bpy.data.armatures.new("Rig")
    rig = bpy.data.objects.new("Rig", armature)
    bpy.context.scene.collection.objects.link(rig)
    rig.location = (0.5, 0.0, 0.0)
    select_only(rig)
    bpy.ops.object.mode_set(mode='EDIT')
    for name, head, tail in [("Lower", (0, 0, 0), (0, 0, 1)), ("Upper", (0, 0, 1), (0, 0, 2))]:
        bone = armature.edit_bones.new(name)
        bone.head, bone.tail = head, tail
    armature.edit_bones["Upper"].parent = armature.edit_bones["Lower"]
    bpy.ops.object.mode_set(mode='OBJECT')
    bpy.context.view_layer.update()

    lower, upper = tube.vertex_groups.new(name="Lower"), tube.vertex_groups.new(name="Upper")
    for vertex in mesh.vertices:
        t = min(1.0, max(0.0, (vertex.co.z - 0.7) / 0.6))
        if t < 1.0:
            lower.add([vertex.index], 1.0 - t, 'REPLACE')
        if t > 0.0:
            upper.add([vertex.index], t, 'REPLACE')
    basis = tube.shape_key_add(name="Basis", from_mix=False)
    bulge = tube.shape_key_add(name="Bulge", from_mix=False)
    for k, point in enumerate(bulge.data):
        co = basis.data[k].co
        grow = 1.0 + 0.3 * math.sin(math.pi * co.z / height)
        point.co = (co.x * grow, co.y * grow, co.z)
    bulge.slider_max = 2.0
    bulge.vertex_group = "Upper"  # masks the key in use, not in the levels' copies of it

    modifier = tube.modifiers.new("Armature", 'ARMATURE')
    modifier.object = rig
    modifier.use_deform_preserve_volume = True
    world = tube.matrix_world.copy()
    tube.parent = rig
    tube.matrix_parent_inverse = rig.matrix_world.inverted()
    tube.matrix_world = world
    return tube, rig


def world_positions(obj):
    evaluated = obj.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    positions = [obj.matrix_world @ v.co for v in mesh.vertices]
    evaluated.to_mesh_clear()
    return positions


def test_tube(filter_path):
    tube, rig = tube_scene()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(tube)
    triangles = evaluated_triangles(tube)
    # Posed while the levels are made: they must still come from the rest pose.
    rig.pose.bones["Upper"].rotation_mode = 'XYZ'
    rig.pose.bones["Upper"].rotation_euler = (0.3, 0.0, 0.0)
    check(generate(ratios="0.5, 0.25, 0.125", name_original=False, normal_weight=0.5, uv_weight=1.0,
                   exact_vertices=True) == {'FINISHED'}, "tube: the operator finished")
    check(tuple(rig.pose.bones["Upper"].rotation_euler) == tuple(mathutils.Euler((0.3, 0.0, 0.0))) and
          tuple(rig.pose.bones["Lower"].rotation_quaternion) == (1.0, 0.0, 0.0, 0.0),
          "tube: the rig's pose is as it was after its seeded poses")
    levels = levels_of(tube)
    check([o.name for o in levels] == ["Tube_LOD1", "Tube_LOD2", "Tube_LOD3"], "tube: levels named Tube_LODn")
    check_triangle_counts(levels, triangles, RATIOS, "tube")
    check(tube.modifiers["Armature"].show_viewport and not tube.show_only_shape_key,
          "tube: the original's modifier and shape display are restored")

    original_index = {key_of(v.co): v.index for v in tube.data.vertices}
    original_keys = tube.data.shape_keys.key_blocks
    for obj in levels:
        check(obj.parent == rig and obj.parent_type == tube.parent_type, f"{obj.name}: parented like the original")
        check(obj.matrix_parent_inverse == tube.matrix_parent_inverse and obj.matrix_world == tube.matrix_world,
              f"{obj.name}: same parent inverse and world matrix")
        armatures = [m for m in obj.modifiers if m.type == 'ARMATURE']
        check(len(armatures) == 1 and armatures[0].object == rig and armatures[0].use_deform_preserve_volume,
              f"{obj.name}: the same Armature modifier")
        check([g.name for g in obj.vertex_groups] == ["Lower", "Upper"], f"{obj.name}: the vertex groups, in order")
        matches = [(v, original_index.get(key_of(v.co))) for v in obj.data.vertices]
        check(all(k is not None for _, k in matches), f"{obj.name}: every vertex is an original rest vertex")
        matches = [(v, k) for v, k in matches if k is not None]
        differ = [v.index for v, k in matches
                  if groups_by_name(obj, v) != groups_by_name(tube, tube.data.vertices[k])]
        check(not differ, f"{obj.name}: weights equal the original's for every kept vertex ({len(differ)} differ)")
        keys = obj.data.shape_keys.key_blocks if obj.data.shape_keys else []
        check([b.name for b in keys] == ["Basis", "Bulge"], f"{obj.name}: the shape keys")
        if len(keys) == 2:
            check(keys["Bulge"].relative_key.name == "Basis" and keys["Bulge"].slider_max == 2.0 and
                  keys["Bulge"].vertex_group == "Upper", f"{obj.name}: the shape key's settings")
            off = [v.index for v, k in matches
                   if (keys["Bulge"].data[v.index].co - original_keys["Bulge"].data[k].co).length > 1e-6]
            check(not off, f"{obj.name}: shape key positions equal the original's ({len(off)} differ)")

    # Posed and with the shape key on, each level's vertices sit where the
    # original's do: the levels deform with the rig.
    rig.pose.bones["Upper"].rotation_euler = (0.7, 0.2, 0.0)
    rig.pose.bones["Lower"].rotation_quaternion = (0.96, 0.0, 0.28, 0.0)
    for obj in [tube] + levels:
        obj.data.shape_keys.key_blocks["Bulge"].value = 0.6
    bpy.context.view_layer.update()
    deformed = world_positions(tube)
    for obj in levels:
        ours = world_positions(obj)
        moved = max((deformed[original_index[key_of(v.co)]] - ours[v.index]).length for v in obj.data.vertices)
        check(moved < 1e-4, f"{obj.name}: follows the posed rig and the shape key (off by {moved:.2e})")
    check(max((p - q).length for p, q in zip(deformed, [tube.matrix_world @ v.co for v in tube.data.vertices])) > 0.1,
          "tube: the pose really moves the mesh")


def mesh_state(obj):
    mesh = obj.data
    keys = [tuple(c for p in block.data for c in p.co) for block in mesh.shape_keys.key_blocks] \
        if mesh.shape_keys else []
    return ([tuple(v.co) for v in mesh.vertices], [tuple(d.uv) for d in mesh.uv_layers.active.data], keys,
            [m.name for m in obj.modifiers], obj.name)


def test_moved_vertices(filter_path):
    tube, rig = tube_scene()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(tube)
    before = mesh_state(tube)
    corners = {key_of(tube.data.vertices[loop.vertex_index].co) for loop in tube.data.loops}
    uvs = {key_of(d.uv) for d in tube.data.uv_layers.active.data}
    low, high = (mathutils.Vector([f(v.co[a] for v in tube.data.vertices) for a in range(3)]) for f in (min, max))
    runs = {}
    for exact in (True, False):
        check(generate(ratios="0.25", name_original=False, normal_weight=0.5, uv_weight=1.0,
                       exact_vertices=exact) == {'FINISHED'}, f"moved {not exact}: the operator finished")
        check(mesh_state(tube) == before, f"moved {not exact}: the original's mesh, keys and modifiers are unchanged")
        level, = levels_of(tube)
        runs[exact] = level
        mesh = level.data
        moved = [v.index for v in mesh.vertices if key_of(v.co) not in corners]
        new_uvs = [k for k, d in enumerate(mesh.uv_layers.active.data) if key_of(d.uv) not in uvs]
        if exact:
            check(not moved and not new_uvs, f"exact: every vertex and UV is the original's ({len(moved)} moved)")
            exact_co = [tuple(v.co) for v in mesh.vertices]
            continue
        check(len(moved) > len(mesh.vertices) // 10 and new_uvs,
              f"moved: vertices and UVs moved ({len(moved)} of {len(mesh.vertices)}, {len(new_uvs)} UVs)")
        check([tuple(v.co) for v in mesh.vertices] != exact_co, "moved: the level differs from the exact one")
        outside = [v.index for v in mesh.vertices
                   if any(v.co[a] < low[a] - 1e-6 or v.co[a] > high[a] + 1e-6 for a in range(3))]
        check(not outside, f"moved: every vertex within the original's bounds ({len(outside)} outside)")
        # The basis key is what Blender shows: it must hold the moved places,
        # and the bulge key its offsets from them.
        keys = mesh.shape_keys.key_blocks
        off = max((keys["Basis"].data[v.index].co - v.co).length for v in mesh.vertices)
        check(off < 1e-6, f"moved: the basis key holds the moved places (off by {off:.2e})")
        weights = {v.index: groups_by_name(level, v) for v in mesh.vertices}
        check(all(weights.values()), "moved: every vertex keeps its bone weights")

    # A round ball: the library places some vertices a little outside a
    # curved surface's box; the levels stay inside the original's.
    ball = ball_scene(filter_path, levels=4)
    evaluated = ball.evaluated_get(bpy.context.evaluated_depsgraph_get())
    reference = evaluated.to_mesh()
    low, high = (mathutils.Vector([f(v.co[a] for v in reference.vertices) for a in range(3)]) for f in (min, max))
    originals = {key_of(v.co) for v in reference.vertices}
    evaluated.to_mesh_clear()
    check(generate(ratios="0.125, 0.03", name_original=False, normal_weight=0.5) == {'FINISHED'},
          "moved ball: the operator finished")
    for level in levels_of(ball):
        outside = [v.index for v in level.data.vertices
                   if any(v.co[a] < low[a] - 1e-6 or v.co[a] > high[a] + 1e-6 for a in range(3))]
        check(not outside, f"moved ball {level.name}: every vertex within the original's bounds ({len(outside)} out)")

    # No extended program to be found (the zip carries one, so it is hidden
    # here): the levels are still made, exact.
    import qova_lod_blender
    client = qova_lod_blender.lod_client
    finder = client.find_ext_filter
    client.find_ext_filter = lambda plain=None: None
    try:
        check(generate(ratios="0.25", name_original=False) == {'FINISHED'}, "no ext program: the operator finished")
    finally:
        client.find_ext_filter = finder
    level, = levels_of(ball)
    moved = [v.index for v in level.data.vertices if key_of(v.co) not in originals]
    check(not moved, f"no ext program: the level keeps the original's vertices ({len(moved)} moved)")


def test_vanishing_part(filter_path):
    # An open six-triangle pole: the simplifier leaves nothing of it below 50%.
    rings = [(0.0, 0.0), (0.1, 0.0), (0.05, 0.08)]
    vertices = [(x, y, z) for z in (0.0, 5.0) for x, y in rings]
    faces = [(k, (k + 1) % 3, (k + 1) % 3 + 3, k + 3) for k in range(3)]
    mesh = bpy.data.meshes.new("pole_mesh")
    mesh.from_pydata(vertices, [], faces)
    # Smooth: flat faces split every corner, and a second ask across those
    # seams keeps a triangle at each level, so the vanishing level never came.
    mesh.polygons.foreach_set("use_smooth", [True] * len(faces))
    pole = bpy.data.objects.new("Pole", mesh)
    bpy.context.scene.collection.objects.link(pole)
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(pole)
    check(generate(ratios="0.5, 0.25", name_original=False) == {'FINISHED'},
          "pole: the operator finished though the pole would vanish at its last level")
    counts = [len(o.data.polygons) for o in levels_of(pole)]
    check(len(counts) == 2 and counts[0] > 0 and counts[1] == counts[0],
          f"pole: LOD2 keeps LOD1's triangles: {counts}")


def test_flat_cube_sphere(filter_path):
    # Flat shaded, every corner's normal is its face's: with normals weighted
    # 0 they must not split the vertices, or nothing could be removed.
    clear_scene()
    bpy.ops.mesh.primitive_cube_add(size=2.0)
    ball = bpy.context.active_object
    ball.name = "Ball"
    subdivision = ball.modifiers.new("Subdivision", 'SUBSURF')
    subdivision.subdivision_type, subdivision.levels = 'SIMPLE', 3
    ball.modifiers.new("Cast", 'CAST').factor = 1.0
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(ball)
    triangles = evaluated_triangles(ball)
    for uv_weight in (1.0, 0.0):
        check(generate(ratios="0.5, 0.25, 0.125", normal_weight=0.0, uv_weight=uv_weight) == {'FINISHED'},
              f"ball, UV weight {uv_weight}: the operator finished")
        levels = levels_of(ball)
        check_triangle_counts(levels, triangles, RATIOS, f"ball, UV weight {uv_weight}")
        for obj in levels:
            check(not any(p.use_smooth for p in obj.data.polygons), f"{obj.name}: flat shading kept")


def tail_scene(bones=16, rings=33, segments=16, length=2.0):
    """An open tube on a chain of bones, each vertex following one bone."""
    clear_scene()
    positions = [(0.1 * math.cos(2 * math.pi * s / segments), 0.1 * math.sin(2 * math.pi * s / segments),
                  length * r / (rings - 1)) for r in range(rings) for s in range(segments)]
    faces = [(r * segments + s, r * segments + (s + 1) % segments, (r + 1) * segments + (s + 1) % segments,
              (r + 1) * segments + s) for r in range(rings - 1) for s in range(segments)]
    mesh = bpy.data.meshes.new("Tail")
    mesh.from_pydata(positions, [], faces)
    tail = bpy.data.objects.new("Tail", mesh)
    bpy.context.scene.collection.objects.link(tail)
    rig = bpy.data.objects.new("TailRig", bpy.data.armatures.new("TailRig"))
    bpy.context.scene.collection.objects.link(rig)
    select_only(rig)
    bpy.ops.object.mode_set(mode='EDIT')
    step = length / bones
    for b in range(bones):
        bone = rig.data.edit_bones.new(f"Tail.{b}")
        bone.head, bone.tail = (0, 0, b * step), (0, 0, (b + 1) * step)
        if b:
            bone.parent = rig.data.edit_bones[f"Tail.{b - 1}"]
    bpy.ops.object.mode_set(mode='OBJECT')
    groups = [tail.vertex_groups.new(name=f"Tail.{b}") for b in range(bones)]
    for vertex in mesh.vertices:
        groups[min(bones - 1, int(vertex.co.z / step))].add([vertex.index], 1.0, 'REPLACE')
    tail.modifiers.new("Armature", 'ARMATURE').object = rig
    # An action: the poses are its frames, not seeded rotations.
    swing = rig.pose.bones["Tail.8"]
    for frame, angle in ((1, 0.0), (41, 0.8)):
        swing.rotation_quaternion = (math.cos(angle / 2), math.sin(angle / 2), 0.0, 0.0)
        swing.keyframe_insert("rotation_quaternion", frame=frame)
    return tail, rig


def test_every_bone_keeps_a_vertex(filter_path):
    tail, rig = tail_scene()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    # The user's pose and the scene's frame: both as they were afterwards.
    bone = rig.pose.bones["Tail.3"]
    bone.rotation_mode = 'XYZ'
    bone.rotation_euler = (0.1234567, -0.5, 0.0)
    bone.location = (0.0, 0.01, 0.0)
    channels = ("location", "rotation_quaternion", "rotation_euler", "rotation_axis_angle", "scale")
    pose = [(b.rotation_mode, [tuple(getattr(b, c)) for c in channels]) for b in rig.pose.bones]
    frame = bpy.context.scene.frame_current
    select_only(tail)
    check(generate(ratios="0.25, 0.02", normal_weight=0.5, uv_weight=1.0) == {'FINISHED'}, "tail: operator finished")
    levels = levels_of(tail)
    check(len(levels) == 2, "tail: two levels")
    lowest = levels[-1]
    weighted = {lowest.vertex_groups[g.group].name for v in lowest.data.vertices for g in v.groups if g.weight > 0}
    check(weighted == {f"Tail.{b}" for b in range(16)}, f"tail: every bone keeps a vertex at LOD2 ({sorted(weighted)})")
    check([(b.rotation_mode, [tuple(getattr(b, c)) for c in channels]) for b in rig.pose.bones] == pose,
          "tail: the pose is restored exactly")
    check(bpy.context.scene.frame_current == frame, "tail: the frame is restored")



def test_bone_holds():
    from qova_lod_blender import lod_bones
    import numpy as np
    # Five Blender vertices, one split copy each but vertex 3, split in two.
    split_vertex = np.array([0, 1, 2, 3, 3, 4])
    original = np.array([(0, 1, 2), (1, 4, 2), (0, 3, 2), (1, 5, 2)])
    influences = [[(0, 1.0)], [(0, 0.3), (1, 0.7)], [(1, 0.5), (0, 0.5)],
                  [(0, 0.4), (1, 0.1), (2, 0.1), (3, 0.1), (4, 0.05)],  # the fifth group is dropped
                  [(5, 1.0)]]
    bones = lod_bones.read_bone_weights(influences, {g: g for g in range(6)}, 7, split_vertex, original)
    check(bones.weighted == 5 and bones.keeper.tolist() == [0, 1, 3, 3, -1, 4, -1],
          f"bones: five bones weighted, each keeper the first strongest ({bones.keeper.tolist()})")
    check(abs(bones.strongest[2] - 0.1 / 0.7) < 1e-9, "bones: the four strongest renormalized")
    for what, level, losses in [("all kept", original, (0, 0)),
                                ("bone 0 at half its strongest holds, bones 2 and 3 gone", [(1, 2, 5)], (2, 2)),
                                ("bone 1 at 0.14 of its 0.7 is weak, not lost", [(0, 3, 5)], (0, 1)),
                                ("a triangle on one Blender vertex twice uses none", [(3, 4, 0)], (5, 5))]:
        got = bones.losses(np.array(level))
        check(got == losses, f"bones: {what}: lost and weak {got}, not {losses}")
        check(len(bones.weakly_held(np.array(level))) == losses[1], f"bones: {what}: the bones to hold")
    check(bones.triangle_vertices([1, 4]).tolist() == [1, 3, 2],
          f"bones: bone 1's strongest triangle, none for an unweighted bone ({bones.triangle_vertices([1, 4])})")
    check(bones.lock_flags([3]).tolist() == [0, 0, 0, 1, 1, 0], "bones: a lock on every split copy")


def test_bones_held_where_needed(filter_path):
    """The first request of a level locks no bone; only a level that fails
    to hold a bone is asked again, with the keepers of the bones it failed
    to hold locked, and the answer kept holds every bone."""
    from qova_lod_blender import lod_build, lod_jobs
    tail, _ = tail_scene()
    source = lod_build.read_source(tail, bpy.context, 0.5, 1.0)
    bones = source.bone_weights
    settings = types.SimpleNamespace(target_error=1.0, lock_border=False, regularize=False, move_vertices=False)
    ext_filter = os.path.join(os.path.dirname(filter_path), "qova-character-lod-ext")
    for ratio in (0.5, 0.02):
        job = lod_jobs.LevelJob(source, lod_jobs.LevelTarget(ratio=ratio), settings, (filter_path, ext_filter))
        requests = []
        plain = job._simplify

        def recorded(index_count, vertex_lock, permissive, plain=plain, requests=requests):
            answer = plain(index_count, vertex_lock, permissive)
            requests.append((vertex_lock, permissive, answer[0]))
            return answer

        job._simplify = recorded
        job._run()
        label = f"bones at {ratio}"
        check(job.outcome.failure is None and requests and requests[0][0] is None,
              f"{label}: the first request locks nothing ({job.outcome.failure})")
        check(bones.losses(job.outcome.indices) == (0, 0), f"{label}: the level holds every bone")
        # The permissive retry of a short level comes first; the rounds start from the answer it kept.
        target = lod_jobs.LevelTarget(ratio=ratio).index_count(source.triangles)
        short_retry = 1 if len(requests[0][2]) > target * (1 + lod_jobs.SHORT_TOLERANCE) else 0
        start = min((answer for _, _, answer in requests[:1 + short_retry]), key=len)
        lost = bones.weakly_held(start)
        rounds = [set(source.split_vertex[lock != 0].tolist()) for lock, _, _ in requests[1 + short_retry:]]
        check(bool(rounds) == bool(lost), f"{label}: asked again only for lost bones ({lost})")
        check(not rounds or set(bones.keeper_vertices(lost).tolist()) <= rounds[0],
              f"{label}: the first retry locks the keepers of the bones lost")
        check(all(a <= b for a, b in zip(rounds, rounds[1:])), f"{label}: each round locks more")
    check(len(lost) > 1 and rounds, f"bones at 0.02: bones lost at first ({len(lost)}) and asked again")

# --- Levels as rows, the Redo panel's properties, collections --------------

def test_rows_and_collections(filter_path):
    ball = ball_scene(filter_path)
    triangles = evaluated_triangles(ball)
    # Panel settings: a share and a triangle target.
    check(generate(ratios="0.5, 100", name_original=False, engine='NONE', normal_weight=0.5) == {'FINISHED'},
          "rows: the operator finished")
    counts = [len(o.data.polygons) for o in levels_of(ball)]
    check(len(counts) == 2 and 0.9 * triangles / 2 <= counts[0] <= triangles / 2 and 90 <= counts[1] <= 100,
          f"rows: a ratio row and a 100-triangle row give {counts} of {triangles}")
    # What the Redo panel re-runs with: the operator's own properties, over the panel's.
    result = bpy.ops.object.qova_generate_lods(lod_count=3, use_triangles=(False, True, False) + (False,) * 5,
                                               level_ratios=(0.75, 0.5, 0.125) + (0.1,) * 5,
                                               level_triangles=(1, 200) + (1,) * 6, engine='UNITY')
    check(result == {'FINISHED'}, "rows: the operator finished with its own properties")
    counts = [len(o.data.polygons) for o in levels_of(ball)]
    check(len(counts) == 3 and 0.9 * 0.75 * triangles <= counts[0] <= 0.75 * triangles and
          180 <= counts[1] <= 200 and 0.9 * triangles / 8 <= counts[2] <= triangles / 8,
          f"rows: the properties' rows 0.75, 200 triangles, 0.125 give {counts} of {triangles}")
    check(ball.name == "Ball_LOD0", f"rows: the Unity preset names the original _LOD0 ({ball.name})")
    # No error allowed: every level stops at the original, each with its
    # warning (run_blender_tests.py reads them), and still finishes.
    check(generate(ratios="0.5, 0.25", target_error=0.0) == {'FINISHED'}, "rows: Max Error 0 finishes")
    check([len(o.data.polygons) for o in levels_of(ball)] == [triangles] * 2, "rows: Max Error 0 keeps everything")
    generate(target_error=1.0)
    for name, value, expected in [("level_ratios", (0.5, 0.6) + (0.1,) * 6, "ratios must decrease"),
                                  ("level_triangles", (300, 300) + (1,) * 6, "triangle targets must decrease")]:
        try:
            bpy.ops.object.qova_generate_lods(lod_count=2, use_triangles=(name == "level_triangles",) * 8,
                                              **{name: value})
            check(False, f"rows: {name} {value[:2]} refused")
        except RuntimeError as error:
            check(expected in str(error), f"rows: {name} {value[:2]} refused with {expected!r}: {error}")

    levels = levels_of(ball)
    collection = bpy.data.collections.get("Ball LODs")
    check(collection is not None and set(collection.objects) == set(levels),
          "collections: the levels, and only they, are in \"Ball LODs\"")
    check(all(o.users_collection == (collection,) for o in levels), "collections: each level in that one alone")
    check(collection is not None and collection.name in bpy.context.scene.collection.children,
          "collections: \"Ball LODs\" sits in the original's collection")
    settings = bpy.context.scene.qova_lod
    settings.show_levels = False
    check(collection.hide_viewport and not any(o.visible_get() for o in levels) and ball.visible_get(),
          "collections: one toggle hides every level, not the original")
    settings.show_levels = True
    check(not collection.hide_viewport and all(o.visible_get() for o in levels), "collections: and shows them")


def ball_scene(filter_path, levels=3):
    clear_scene()
    bpy.ops.mesh.primitive_cube_add(size=2.0)
    ball = bpy.context.active_object
    ball.name = "Ball"
    subdivision = ball.modifiers.new("Subdivision", 'SUBSURF')
    subdivision.subdivision_type, subdivision.levels = 'SIMPLE', levels
    ball.modifiers.new("Cast", 'CAST').factor = 1.0
    bpy.ops.object.shade_smooth()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(ball)
    return ball


def level_geometry(obj):
    mesh = obj.data
    return ([tuple(v.co) for v in mesh.vertices], [tuple(p.vertices) for p in mesh.polygons],
            [tuple(d.uv) for d in mesh.uv_layers.active.data] if mesh.uv_layers.active else [])


def test_deterministic(filter_path):
    # Smooth shaded, without custom normals: normals Blender sums on several
    # threads differ in their last bits between runs (on a mesh this size,
    # thousands of them); the levels must not.
    ball = ball_scene(filter_path, levels=5)
    runs = []
    for _ in range(3):
        check(generate(ratios="0.5, 0.25, 0.125", name_original=False, engine='NONE', normal_weight=1.0,
                       target_error=1.0) == {'FINISHED'}, "determinism: the operator finished")
        runs.append([level_geometry(o) for o in levels_of(ball)])
    check(runs[0] == runs[1] == runs[2] and len(runs[0]) == 3, "determinism: three runs give the same levels")


# --- Where the selected parts of one character meet --------------------------

def open_tube(name, bottom, top, rings, segments=16, radius=0.3, location=(0.0, 0.0, 0.0)):
    """An open tube from z=bottom to z=top in world space, its object moved to location."""
    positions = [(radius * math.cos(2 * math.pi * s / segments) - location[0],
                  radius * math.sin(2 * math.pi * s / segments) - location[1],
                  bottom + (top - bottom) * r / (rings - 1) - location[2])
                 for r in range(rings) for s in range(segments)]
    faces = [(r * segments + s, r * segments + (s + 1) % segments, (r + 1) * segments + (s + 1) % segments,
              (r + 1) * segments + s) for r in range(rings - 1) for s in range(segments)]
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(positions, [], faces)
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    obj.location = location
    return obj


def test_meeting_borders(filter_path):
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    for lock_meeting in (True, False):
        clear_scene()
        # Three rings each: at a quarter, every level must take vertices off the rings.
        torso = open_tube("Torso", 0.0, 1.0, rings=3)
        neck = open_tube("Neck", 1.0, 1.6, rings=3, location=(0.4, -0.2, 1.3))  # its own space differs
        bpy.context.view_layer.update()
        for obj in (torso, neck):
            obj.select_set(True)
        bpy.context.view_layer.objects.active = torso
        check(generate(ratios="0.5, 0.25", name_original=False, engine='NONE', lock_meeting=lock_meeting,
                       lock_border=False) == {'FINISHED'}, f"meeting {lock_meeting}: the operator finished")
        kept = []
        for obj in (torso, neck):
            for level in levels_of(obj):
                ring = {key_of(level.matrix_world @ v.co, 4) for v in level.data.vertices
                        if abs((level.matrix_world @ v.co).z - 1.0) < 1e-5}
                kept.append(len(ring))
        if lock_meeting:
            check(kept == [16] * 4, f"meeting: every level of both parts keeps the 16 joined vertices ({kept})")
        else:
            check(min(kept) < 16, f"meeting: without the lock the join is reduced ({kept}), so the test can fail")


# --- Presets and the exported chain ------------------------------------------

def fbx_tree(path):
    """The FBX's models by id (name, class), its node attributes' classes and its parent links in order."""
    sys.path.append(next(p for p in bpy.utils.script_paths(subdir="addons")
                         if os.path.isdir(os.path.join(p, "io_scene_fbx"))))
    from io_scene_fbx import parse_fbx
    root, _ = parse_fbx.parse(path)
    objects = next(e for e in root.elems if e.id == b"Objects")
    connections = next(e for e in root.elems if e.id == b"Connections")

    def name(element):
        return element.props[1].split(b"\x00\x01")[0].decode()

    models = {e.props[0]: (name(e), e.props[2].decode()) for e in objects.elems if e.id == b"Model"}
    attributes = {e.props[0]: e.props[2].decode() for e in objects.elems if e.id == b"NodeAttribute"}
    links = [(c.props[1], c.props[2]) for c in connections.elems if c.props[0] == b"OO"]
    return models, attributes, links


def test_export(filter_path, scratch):
    tube, rig = tube_scene()
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = filter_path
    select_only(tube)
    check(generate(ratios="0.5, 0.25, 0.125", engine='UNREAL', name_original=False) == {'FINISHED'},
          "export: the operator finished")
    check(tube.name == "Tube_LOD0", f"export: the Unreal preset names the original _LOD0 ({tube.name})")
    chain = [tube] + levels_of(tube)
    before = [(o.name, o.parent, o.parent_type, o.matrix_world.copy(), o.matrix_parent_inverse.copy())
              for o in bpy.data.objects]
    bpy.context.scene.qova_lod.show_levels = False  # exported all the same
    path = os.path.join(scratch, "tube.fbx")
    check(bpy.ops.export_scene.qova_lod_chain(filepath=path, export_format='FBX', engine='UNREAL') == {'FINISHED'},
          "export: FBX written")
    models, attributes, links = fbx_tree(path)
    group = [k for k, (name, _) in models.items() if name == "Tube_LODGroup"]
    check(len(group) == 1 and any(attributes.get(a) == "LodGroup" for a, m in links if m == group[0]),
          "export: the FBX's Tube_LODGroup node carries a LodGroup node attribute")
    children = [models[child][0] for child, parent in links if group and parent == group[0] and child in models]
    check(children == [o.name for o in chain], f"export: its children are LOD0..3 in order ({children})")
    rig_models = [k for k, (name, _) in models.items() if name == "Rig"]
    check(len(rig_models) == 1 and any(c == group[0] and p == rig_models[0] for c, p in links),
          "export: the group sits under the rig, where the original was")
    after = [(o.name, o.parent, o.parent_type, o.matrix_world.copy(), o.matrix_parent_inverse.copy())
             for o in bpy.data.objects]
    check(after == before, "export: every object's parenting and transform are as they were, no group left")

    path = os.path.join(scratch, "tube.glb")
    check(bpy.ops.export_scene.qova_lod_chain(filepath=path, export_format='GLTF') == {'FINISHED'},
          "export: glTF written")
    sys.path.insert(0, os.path.dirname(bpy.utils.user_resource('SCRIPTS', path="addons/qova_lod_blender")))
    from qova_lod_blender import lod_export
    document, binary = lod_export.read_gltf_json(path)
    nodes = document["nodes"]
    names = [n.get("name") for n in nodes]
    lod0 = nodes[names.index("Tube_LOD0")]
    ids = lod0.get("extensions", {}).get("MSFT_lod", {}).get("ids", [])
    check([names[k] for k in ids] == [o.name for o in chain[1:]], f"export: LOD0's MSFT_lod lists LOD1..3 ({ids})")
    in_tree = set(document["scenes"][0]["nodes"]) | {c for n in nodes for c in n.get("children", [])}
    check(not in_tree & set(ids) and names.index("Tube_LOD0") in in_tree,
          "export: the levels' nodes are reached through MSFT_lod alone")
    check("MSFT_lod" in document.get("extensionsUsed", []) and binary is not None and
          all("skin" in nodes[k] for k in ids), "export: MSFT_lod declared, the levels skinned, the buffer kept")

    path = os.path.join(scratch, "tube-levels.glb")
    check(bpy.ops.export_scene.qova_lod_chain(filepath=path, export_format='LEVELS_GLB') == {'FINISHED'},
          "export: one file per level written")
    for level, obj in enumerate(chain):
        document, _ = lod_export.read_gltf_json(os.path.join(scratch, f"tube-levels_LOD{level}.glb"))
        meshes = [n["name"] for n in document["nodes"] if "mesh" in n]
        check(meshes == [obj.name], f"export: tube-levels_LOD{level}.glb holds {obj.name} alone ({meshes})")
    bpy.context.scene.qova_lod.show_levels = True


# --- Cancel ------------------------------------------------------------------

def test_cancel(scratch):
    from qova_lod_blender import lod_build, lod_jobs
    import numpy as np
    slow = os.path.join(scratch, "slow-filter")
    with open(slow, "w") as stream:
        stream.write("#!/bin/sh\nexec sleep 60\n")
    os.chmod(slow, 0o755)
    source = lod_build.LodSource()
    source.positions = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], dtype=np.float32)
    source.indices = np.array([(0, 1, 2), (1, 3, 2)], dtype=np.uint32)
    source.triangles = 2
    settings = types.SimpleNamespace(target_error=1.0, lock_border=False, regularize=False, move_vertices=False)
    batch = lod_jobs.LevelBatch([source], [lod_jobs.LevelTarget(ratio=0.5)] * 3, settings, (slow, slow), workers=2)
    started = time.monotonic()
    check(not batch.poll() and batch.progress() == 0.0, "cancel: the slow filter's levels run, none done")
    time.sleep(0.2)
    batch.cancel()
    check(time.monotonic() - started < 5 and all(job.done() for job in batch.jobs[:batch._next]),
          f"cancel: every started child ended at once ({time.monotonic() - started:.1f} s)")
    check(batch._next == 2 and all(job.outcome.failure == "cancelled" for job in batch.jobs[:2]) and
          batch.poll(), "cancel: two running levels cancelled, the third never started")

    # A child that answers without end is stopped at the longest answer the request allows.
    endless = os.path.join(scratch, "endless-filter")
    with open(endless, "w") as stream:
        stream.write("#!/bin/sh\nexec cat /dev/zero\n")
    os.chmod(endless, 0o755)
    batch = lod_jobs.LevelBatch([source], [lod_jobs.LevelTarget(ratio=0.5)], settings, (endless, endless))
    batch.run()
    failure = batch.jobs[0].outcome.failure or ""
    check("wrote more than the 44 bytes its answer can hold" in failure, f"cancel: an endless answer refused: {failure}")


def main():
    options = arguments()
    bpy.ops.preferences.addon_install(filepath=options.zip, overwrite=True)
    bpy.ops.preferences.addon_enable(module="qova_lod_blender")
    test_sphere(options.filter)
    test_tube(options.filter)
    test_moved_vertices(options.filter)
    test_vanishing_part(options.filter)
    test_flat_cube_sphere(options.filter)
    test_every_bone_keeps_a_vertex(options.filter)
    test_bone_holds()
    test_bones_held_where_needed(options.filter)
    test_rows_and_collections(options.filter)
    test_deterministic(options.filter)
    test_meeting_borders(options.filter)
    with tempfile.TemporaryDirectory(prefix="qova-blender-test-") as scratch:
        test_export(options.filter, scratch)
        test_cancel(scratch)
    print(f"blender add-on: {passed} passed, {len(failures)} failed")
    if failures:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
