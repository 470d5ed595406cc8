"""Generate LODs: levels of detail of the selected meshes, made by the
qova-character-lod filter, as new objects NAME_LOD1, NAME_LOD2, ... that
deform with the same rig."""

bl_info = {
    "name": "qova LOD",
    "author": "qova-character-lod",
    "version": (1, 0, 0),
    "blender": (3, 4, 0),
    "location": "3D View > Sidebar > LOD",
    "description": "Levels of detail for the selected meshes, with their materials, UVs, vertex groups, "
                   "shape keys and Armature modifiers",
    "category": "Mesh",
}

import math
import os
import stat
import time
from concurrent.futures import ThreadPoolExecutor

import bpy
import numpy as np

try:
    from . import qova_lod as lod_client  # the copy the add-on's zip carries
except ImportError:
    import qova_lod as lod_client  # installed into Blender's Python instead

from . import lod_build

DEFAULT_RATIOS = "0.5, 0.25, 0.125"


def parse_ratios(text):
    """The levels' shares of triangles: strictly decreasing, each above 0 and below 1."""
    parts = [part.strip() for part in text.replace(";", ",").split(",") if part.strip()]
    if not parts:
        raise ValueError("give at least one ratio, e.g. 0.5, 0.25, 0.125")
    ratios = []
    for part in parts:
        try:
            ratio = float(part)
        except ValueError:
            raise ValueError(f"ratio {part!r} is not a number") from None
        if not math.isfinite(ratio) or not 0 < ratio < 1:
            raise ValueError(f"ratio {part} is not above 0 and below 1")
        if ratios and ratio >= ratios[-1]:
            raise ValueError(f"ratios must decrease: {part} follows {ratios[-1]:g}")
        ratios.append(ratio)
    return ratios


# A level this much above its target stopped short.
SHORT_TOLERANCE = 0.02


def _restore_bundled_filter_mode():
    """Zip extraction drops the mode of the filters shipped inside the add-on;
    the client's lookup only takes an executable file."""
    for name in (lod_client.FILTER_NAME, lod_client.EXT_FILTER_NAME):
        path = os.path.join(os.path.dirname(os.path.abspath(lod_client.__file__)), name)
        try:
            mode = os.stat(path).st_mode
            if stat.S_ISREG(mode) and not os.access(path, os.X_OK):
                os.chmod(path, mode | stat.S_IXUSR)
        except OSError:
            pass  # no bundled filter, or one we may not change: the lookup goes on to PATH


def filter_path(context):
    """The preferences' path, else the bundled filter, else the one on PATH."""
    preferences = context.preferences.addons[__package__].preferences
    if preferences.filter_path:
        return bpy.path.abspath(preferences.filter_path)
    _restore_bundled_filter_mode()
    return lod_client.find_filter()


def base_name(name):
    return name[:-len("_LOD0")] if name.endswith("_LOD0") else name


class QovaLodPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    filter_path: bpy.props.StringProperty(
        name="Filter",
        description="The qova-character-lod program to run. Empty: the one inside the add-on, then PATH. "
                    "Skinned meshes and levels retried across seams need qova-character-lod-ext beside it",
        subtype='FILE_PATH')

    def draw(self, context):
        self.layout.prop(self, "filter_path")


class QovaLodSettings(bpy.types.PropertyGroup):
    ratios: bpy.props.StringProperty(
        name="Ratios", default=DEFAULT_RATIOS,
        description="Share of triangles each level keeps, decreasing, each simplified from the original")
    normal_weight: bpy.props.FloatProperty(
        name="Normal Weight", default=0.5, min=0.0, soft_max=4.0,
        description="How much normal changes count against the error; 0 ignores normals")
    uv_weight: bpy.props.FloatProperty(
        name="UV Weight", default=1.0, min=0.0, soft_max=4.0,
        description="How much changes of the active UV map count against the error; 0 ignores UVs")
    target_error: bpy.props.FloatProperty(
        name="Max Error", default=1.0, min=0.0, max=1.0, precision=3,
        description="Largest error allowed, relative to the mesh size; a level stops above its ratio "
                    "rather than exceed it. 1 lets the ratios decide")
    lock_border: bpy.props.BoolProperty(
        name="Lock Borders", default=False, description="Keep vertices on open borders in place")
    regularize: bpy.props.BoolProperty(
        name="Regularize", default=False, description="Light regularization: more even triangles")
    name_original: bpy.props.BoolProperty(
        name="Name Original _LOD0", default=False,
        description="Rename the original NAME_LOD0, the suffix game engines read as the first level")


class OBJECT_OT_qova_generate_lods(bpy.types.Operator):
    """Add simplified copies NAME_LOD1, NAME_LOD2, ... of the selected meshes"""
    bl_idname = "object.qova_generate_lods"
    bl_label = "Generate LODs"
    bl_options = {'REGISTER', 'UNDO'}

    @classmethod
    def poll(cls, context):
        if context.mode != 'OBJECT':
            cls.poll_message_set("Switch to Object Mode: meshes being edited are not up to date")
            return False
        return any(obj.type == 'MESH' for obj in context.selected_objects)

    def execute(self, context):
        settings = context.scene.qova_lod
        try:
            ratios = parse_ratios(settings.ratios)
        except ValueError as error:
            self.report({'ERROR'}, f"Ratios: {error}")
            return {'CANCELLED'}
        program = filter_path(context)
        if not program:
            self.report({'ERROR'}, "qova-character-lod not found: set its path in the add-on's preferences")
            return {'CANCELLED'}

        # Levels of levels would be made from an already reduced mesh.
        objects = [obj for obj in context.selected_objects
                   if obj.type == 'MESH' and obj.get(lod_build.SOURCE_KEY) is None]
        if not objects:
            self.report({'ERROR'}, "select the original meshes, not their LODs")
            return {'CANCELLED'}

        started = time.perf_counter()
        sources = []
        for obj in objects:
            source = lod_build.read_source(obj, context, settings.normal_weight, settings.uv_weight)
            if source.triangles == 0:
                self.report({'WARNING'}, f"{obj.name}: no faces, skipped")
            else:
                sources.append((obj, source))

        results, vanished, short = self._simplify_all(sources, ratios, settings, program)

        lines = []
        for obj, source in sources:
            levels = results[source.name]
            if isinstance(levels, Exception):
                self.report({'ERROR'}, f"{obj.name}: {levels}")
                continue
            for level in vanished.get(source.name, []):
                kept = f"LOD{level - 1}" if level > 1 else "the original's triangles"
                self.report({'WARNING'}, f"{obj.name}: LOD{level} would have no triangle left at "
                                         f"{ratios[level - 1]:g}; it keeps {kept}")
            for level, reached, target in short.get(source.name, []):
                self.report({'WARNING'}, f"{obj.name}: LOD{level} stopped at {reached:,} triangles for a target "
                                         f"of {target:,}: no more could be removed, even across its seams")
            lines.append(self._build_levels(context, obj, source, levels, settings))
        if not lines:
            return {'CANCELLED'}
        self.report({'INFO'}, "; ".join(lines) + f" ({time.perf_counter() - started:.2f} s)")
        return {'FINISHED'}

    @staticmethod
    def _simplify_all(sources, ratios, settings, program):
        """Every level of every object at once, one filter each; per object its
        levels' indices, or the first error; the levels (from 1) at which the
        object would have vanished (those keep the level before); and the
        levels still short of their target after a retry."""
        def one(source, ratio):
            common = dict(ratio=ratio, target_error=settings.target_error, lock_border=settings.lock_border,
                          regularize=settings.regularize, filter=program, poses=source.poses or None)
            result = lod_client.simplify(source.positions, source.indices, source.attributes, source.weights,
                                         vertex_lock=source.vertex_lock, **common)
            target = max(1, math.floor(ratio * len(source.indices) + 0.5))
            if settings.target_error < 1.0 or len(result.indices) <= target * (1 + SHORT_TOLERANCE):
                return result, None
            # Stopped well short with no budget to blame: again, with collapses
            # across normal seams allowed and the UV seams kept, as qova-lod-mesh does.
            flags = np.zeros(len(source.positions), dtype=np.uint8)
            for extra in (source.vertex_lock, source.uv_seams):
                if extra is not None:
                    flags |= extra
            try:
                retry = lod_client.simplify(source.positions, source.indices, source.attributes, source.weights,
                                            vertex_lock=flags, permissive=True, **common)
                if len(retry.indices) < len(result.indices):
                    result = retry
            except lod_client.LodError:
                pass  # the first answer stands
            short = len(result.indices) > target * (1 + SHORT_TOLERANCE)
            return result, (len(result.indices), target) if short else None

        jobs = [(source, ratio) for _, source in sources for ratio in ratios]
        with ThreadPoolExecutor(max_workers=max(1, min(len(jobs), os.cpu_count() or 1))) as pool:
            futures = [(source, pool.submit(one, source, ratio)) for source, ratio in jobs]
        results, vanished, short = {}, {}, {}
        for source, future in futures:  # in level order per object
            levels = results.setdefault(source.name, [])
            if isinstance(levels, Exception):
                continue
            try:
                result, stopped = future.result()
                levels.append(result.indices)
                if stopped is not None:
                    short.setdefault(source.name, []).append((len(levels),) + stopped)
            except lod_client.LodVanishedError:
                # A small part is kept at its previous level rather than lost or failing the object.
                levels.append(levels[-1] if levels else source.indices)
                vanished.setdefault(source.name, []).append(len(levels))
            except lod_client.LodError as error:
                results[source.name] = error
        return results, vanished, short

    def _build_levels(self, context, obj, source, levels, settings):
        for earlier in lod_build.earlier_levels(obj):
            lod_build.remove_object(earlier)
        base = base_name(obj.name)
        if settings.name_original and not obj.name.endswith("_LOD0"):
            wanted = base + "_LOD0"
            if bpy.data.objects.get(wanted) is None:
                obj.name = wanted
            else:
                self.report({'WARNING'}, f"{obj.name}: not renamed, {wanted} is taken")
        if source.shape_keys_dropped:
            self.report({'WARNING'}, f"{obj.name}: shape keys left out, its modifiers give the shapes "
                                     "different vertex counts")

        counts = []
        for level, indices in enumerate(levels, start=1):
            name = f"{base}_LOD{level}"
            mesh, used = lod_build.level_mesh(source, indices, name)
            lod = lod_build.level_object(obj, source, mesh, used, name, level)
            if lod.name != name:
                self.report({'WARNING'}, f"{name} is another object: this level is {lod.name}")
            counts.append(len(mesh.polygons))
        return f"{obj.name}: {source.triangles:,} → " + ", ".join(f"{n:,}" for n in counts) + " triangles"


class VIEW3D_PT_qova_lod(bpy.types.Panel):
    bl_label = "Generate LODs"
    bl_space_type = 'VIEW_3D'
    bl_region_type = 'UI'
    bl_category = "LOD"

    def draw(self, context):
        settings = context.scene.qova_lod
        layout = self.layout
        layout.prop(settings, "ratios")
        column = layout.column(align=True)
        column.prop(settings, "normal_weight")
        column.prop(settings, "uv_weight")
        column.prop(settings, "target_error")
        layout.prop(settings, "lock_border")
        layout.prop(settings, "regularize")
        layout.prop(settings, "name_original")
        layout.operator(OBJECT_OT_qova_generate_lods.bl_idname, icon='MOD_DECIM')


CLASSES = (QovaLodPreferences, QovaLodSettings, OBJECT_OT_qova_generate_lods, VIEW3D_PT_qova_lod)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Scene.qova_lod = bpy.props.PointerProperty(type=QovaLodSettings)


def unregister():
    del bpy.types.Scene.qova_lod
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
