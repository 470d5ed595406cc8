"""Blender's Decimate (collapse) on every mesh of a glTF, exported with skin and animation.

usage: blender -b --factory-startup --python-exit-code 1 -P blender_decimate.py -- IN.glb OUT.glb RATIO
"""
import sys

import numpy

# Debian's numpy no longer has numpy.bool, which Blender 3.4's glTF add-on still uses.
if not hasattr(numpy, "bool"):
    numpy.bool = bool

import bpy  # noqa: E402


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if len(args) != 3:
        raise SystemExit("usage: ... -- IN.glb OUT.glb RATIO")
    source, target, ratio = args[0], args[1], float(args[2])
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_scene.gltf(filepath=source)
    meshes = [o for o in bpy.context.scene.objects if o.type == "MESH"]
    for obj in meshes:
        modifier = obj.modifiers.new("decimate", "DECIMATE")
        modifier.decimate_type = "COLLAPSE"
        modifier.ratio = ratio
        # First in the stack, so that it works on the rest shape, before the armature.
        with bpy.context.temp_override(object=obj, active_object=obj):
            bpy.ops.object.modifier_move_to_index(modifier=modifier.name, index=0)
            bpy.ops.object.modifier_apply(modifier=modifier.name)
    bpy.ops.export_scene.gltf(filepath=target, export_format="GLB", export_skins=True,
                              export_animations=True, export_apply=False, export_yup=True)
    print(f"decimated {len(meshes)} meshes")


main()
