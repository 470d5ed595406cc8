"""Generate LODs: levels of detail of the selected meshes, made by the
qova-character-lod filter, as new objects NAME_LOD1, NAME_LOD2, ... in a
"NAME LODs" collection that deform with the same rig; and Export LOD Chain:
FBX with a group per chain, glTF with MSFT_lod, or a file per level."""

bl_info = {
    "name": "qova LOD",
    "author": "qova-character-lod",
    "version": (1, 1, 0),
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
import types

import bpy

try:
    from . import qova_lod as lod_client  # the copy the add-on's zip carries
except ImportError:
    import qova_lod as lod_client  # installed into Blender's Python instead

from . import lod_build, lod_export, lod_jobs

DEFAULT_RATIOS = "0.5, 0.25, 0.125"
MAX_LEVELS = 8
DEFAULT_LEVEL_RATIOS = (0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625)
# How often the modal run looks at its children.
POLL_SECONDS = 0.1
# What the view may still do while the levels are made: look around.
NAVIGATION_EVENTS = {'MIDDLEMOUSE', 'WHEELUPMOUSE', 'WHEELDOWNMOUSE', 'WHEELINMOUSE', 'WHEELOUTMOUSE',
                     'MOUSEMOVE', 'INBETWEEN_MOUSEMOVE', 'TRACKPADPAN', 'TRACKPADZOOM', 'MOUSEROTATE',
                     'NDOF_MOTION', 'WINDOW_DEACTIVATE'}


def parse_levels(text):
    """The levels of a text such as "0.5, 0.25, 2000": a number with a point
    or below 1 is a share of the triangles, a whole number from 1 a triangle
    target. Shares must decrease and so must targets, shares above 0 and below 1."""
    parts = [part.strip() for part in text.replace(";", ",").split(",") if part.strip()]
    if not parts:
        raise ValueError("give at least one ratio, e.g. 0.5, 0.25, 0.125")
    if len(parts) > MAX_LEVELS:
        raise ValueError(f"{len(parts)} levels is more than {MAX_LEVELS}")
    levels = []
    for part in parts:
        if part.isdigit():
            levels.append(lod_jobs.LevelTarget(triangles=int(part)))
            continue
        try:
            ratio = float(part)
        except ValueError:
            raise ValueError(f"ratio {part!r} is not a number") from None
        if not math.isfinite(ratio) or not 0 < ratio < 1:
            raise ValueError(f"ratio {part} is not above 0 and below 1")
        levels.append(lod_jobs.LevelTarget(ratio=ratio))
    check_levels(levels)
    return levels


def check_levels(levels):
    ratios = [level.ratio for level in levels if level.ratio is not None]
    targets = [level.triangles for level in levels if level.triangles is not None]
    for kind, values in (("ratios", ratios), ("triangle targets", targets)):
        for before, after in zip(values, values[1:]):
            if after >= before:
                raise ValueError(f"{kind} must decrease: {after:g} follows {before:g}")
    if any(t < 1 for t in targets):
        raise ValueError("a triangle target must be at least 1")
    if any(not 0 < r < 1 for r in ratios):
        raise ValueError("a ratio must be above 0 and below 1")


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


ENGINES = [
    ('NONE', "None", "Levels named NAME_LOD1.., the original keeps its name"),
    ('UNITY', "Unity", "The original named NAME_LOD0: Unity makes a LOD Group of NAME_LOD0.. siblings"),
    ('UNREAL', "Unreal", "The original named NAME_LOD0; the FBX puts each chain under a LodGroup node, "
                         "its children the levels in order"),
]
EXPORT_FORMATS = [
    ('FBX', "FBX", "One FBX, each chain under a NAME_LODGroup node (a LodGroup node with the Unreal preset)"),
    ('GLTF', "glTF (MSFT_lod)", "One .glb, LOD0's node listing its levels with MSFT_lod"),
    ('LEVELS_FBX', "FBX per Level", "One FBX per level: FILE_LOD0.fbx, FILE_LOD1.fbx, ..."),
    ('LEVELS_GLB', "glTF per Level", "One .glb per level: FILE_LOD0.glb, FILE_LOD1.glb, ..."),
]


def _engine_changed(settings, context):
    if settings.engine != 'NONE':
        settings.name_original = True


def _show_levels_changed(settings, context):
    lod_export.show_levels(settings.show_levels)


class QovaLodPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    filter_path: bpy.props.StringProperty(
        name="Filter",
        description="The qova-character-lod program to run. Empty: the one inside the add-on, then PATH. "
                    "Skinned meshes, parts that meet and levels retried across seams need "
                    "qova-character-lod-ext beside it",
        subtype='FILE_PATH')

    def draw(self, context):
        self.layout.prop(self, "filter_path")


def _weight_properties(skip_save):
    options = {'SKIP_SAVE'} if skip_save else set()
    return dict(
        normal_weight=bpy.props.FloatProperty(
            name="Normal Weight", default=0.05, min=0.0, soft_max=4.0, options=options,
            description="How much normal changes count against the error; 0 ignores normals"),
        uv_weight=bpy.props.FloatProperty(
            name="UV Weight", default=1.0, min=0.0, soft_max=4.0, options=options,
            description="How much changes of the active UV map count against the error; 0 ignores UVs"),
        target_error=bpy.props.FloatProperty(
            name="Max Error", default=1.0, min=0.0, max=1.0, precision=3, options=options,
            description="Largest error allowed, relative to the mesh size; a level stops above its target "
                        "rather than exceed it (and a warning says so). 1 lets the targets decide"),
        lock_border=bpy.props.BoolProperty(
            name="Lock Open Borders", default=False, options=options,
            description="Keep every vertex on an open border in place"),
        lock_meeting=bpy.props.BoolProperty(
            name="Lock Where Parts Meet", default=True, options=options,
            description="Keep the border vertices where two selected meshes meet in world space, so the parts "
                        "of one character stay joined"),
        regularize=bpy.props.BoolProperty(
            name="Regularize", default=False, options=options,
            description="Light regularization: more even triangles"),
        exact_vertices=bpy.props.BoolProperty(
            name="Exact Vertices", default=False, options=options,
            description="Keep every level's vertices where the original has them. Off, the simplifier moves "
                        "the vertices it keeps to where they serve the level best and blends their UVs to match "
                        "(needs qova-character-lod-ext beside the filter)"),
        name_original=bpy.props.BoolProperty(
            name="Name Original _LOD0", default=True, options=options,
            description="Rename the original NAME_LOD0, the suffix game engines read as the first level"),
        engine=bpy.props.EnumProperty(
            name="Engine", items=ENGINES, default='NONE', options=options,
            update=None if skip_save else _engine_changed,
            description="Naming and export layout for a game engine"),
    )


SETTING_NAMES = tuple(_weight_properties(False))


class QovaLodSettings(bpy.types.PropertyGroup):
    __annotations__ = dict(
        ratios=bpy.props.StringProperty(
            name="Levels", default=DEFAULT_RATIOS,
            description="One entry per level, each made from the original: a share of its triangles "
                        "(0.5) or a triangle count (2000)"),
        show_levels=bpy.props.BoolProperty(
            name="Show LODs", default=True, update=_show_levels_changed,
            description="Show or hide every \"<object> LODs\" collection"),
        export_format=bpy.props.EnumProperty(name="Export", items=EXPORT_FORMATS, default='FBX'),
        **_weight_properties(False))


def is_program(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def filter_programs(context):
    """(filter, extended filter or None); raises ValueError naming a
    preference path that is not a program."""
    program = filter_path(context)
    if not program:
        return None, None
    if not is_program(program):
        raise ValueError(f"filter: {program} is not an executable file")
    program = os.path.abspath(program)  # a bare name runs the file just checked, not one on PATH
    return program, lod_client.find_ext_filter(program)


# A level whose error came this close to Max Error was stopped by it.
BUDGET_SHARE = 0.5


def short_reason(source, outcome, settings):
    """Why a level stopped above its target, as far as can be told."""
    if settings.target_error < 1.0 and outcome.error >= BUDGET_SHARE * settings.target_error:
        return f"the Max Error budget ({settings.target_error:g}) was reached (error {outcome.error:.4g})"
    held = []
    if source.uv_seams is not None:
        held.append("UV seams")
    # The locks of the request whose answer was kept: those that held the level.
    locked = outcome.locked
    if locked is not None and (locked & lod_build.VERTEX_LOCK).any():
        count = len(set(source.split_vertex[(locked & lod_build.VERTEX_LOCK) != 0].tolist()))
        kinds = [k for k, n in (("bones' strongest", outcome.bones_locked), ("where parts meet",
                                                                             source.meeting_locked)) if n]
        held.append(f"{count:,} locked vertices ({', '.join(kinds)})")
    if settings.lock_border:
        held.append("locked open borders")
    what = ", ".join(held) if held else "the mesh's own shape"
    if outcome.retried:
        return f"no more could be removed, even across normal seams; held by {what}"
    return f"no more could be removed within its seams; held by {what}"


class OBJECT_OT_qova_generate_lods(bpy.types.Operator):
    """Add simplified copies NAME_LOD1, NAME_LOD2, ... of the selected meshes, in a "NAME LODs" collection"""
    bl_idname = "object.qova_generate_lods"
    bl_label = "Generate LODs"
    bl_options = {'REGISTER', 'UNDO'}

    __annotations__ = dict(
        lod_count=bpy.props.IntProperty(name="Levels", default=3, min=1, max=MAX_LEVELS, options={'SKIP_SAVE'}),
        use_triangles=bpy.props.BoolVectorProperty(
            name="Triangle Target", size=MAX_LEVELS, default=(False,) * MAX_LEVELS, options={'SKIP_SAVE'},
            description="This level's target is a triangle count, not a share"),
        level_ratios=bpy.props.FloatVectorProperty(
            name="Ratio", size=MAX_LEVELS, default=DEFAULT_LEVEL_RATIOS, min=0.0001, max=0.9999, precision=4,
            options={'SKIP_SAVE'}, description="Share of the original's triangles this level keeps"),
        level_triangles=bpy.props.IntVectorProperty(
            name="Triangles", size=MAX_LEVELS, default=(1000,) * MAX_LEVELS, min=1, options={'SKIP_SAVE'},
            description="Triangles this level keeps"),
        **_weight_properties(True))

    @classmethod
    def poll(cls, context):
        if context.mode != 'OBJECT':
            cls.poll_message_set("Switch to Object Mode: meshes being edited are not up to date")
            return False
        return any(obj.type == 'MESH' for obj in context.selected_objects)

    def draw(self, context):
        layout = self.layout
        layout.prop(self, "lod_count")
        column = layout.column(align=True)
        for k in range(self.lod_count):
            row = column.row(align=True)
            row.label(text=f"LOD{k + 1}")
            row.prop(self, "use_triangles", index=k, text="", icon='MESH_DATA')
            if self.use_triangles[k]:
                row.prop(self, "level_triangles", index=k, text="Triangles")
            else:
                row.prop(self, "level_ratios", index=k, text="Ratio")
        column = layout.column(align=True)
        for name in ("normal_weight", "uv_weight", "target_error"):
            column.prop(self, name)
        for name in ("lock_meeting", "lock_border", "regularize", "exact_vertices", "name_original", "engine"):
            layout.prop(self, name)

    # --- settings ---

    def _take_scene_settings(self, context):
        """Settings not given to the operator come from the panel's."""
        settings = context.scene.qova_lod
        for name in SETTING_NAMES:
            if not self.properties.is_property_set(name):
                setattr(self, name, getattr(settings, name))
        if not self.properties.is_property_set("lod_count"):
            levels = parse_levels(settings.ratios)
            self.lod_count = len(levels)
            for k, level in enumerate(levels):
                self.use_triangles[k] = level.triangles is not None
                if level.triangles is not None:
                    self.level_triangles[k] = level.triangles
                else:
                    self.level_ratios[k] = level.ratio

    def _levels(self):
        levels = [lod_jobs.LevelTarget(triangles=self.level_triangles[k]) if self.use_triangles[k]
                  else lod_jobs.LevelTarget(ratio=self.level_ratios[k]) for k in range(self.lod_count)]
        check_levels(levels)
        return levels

    def _start(self, context):
        """Reads the selected meshes and makes their batch; None after a reported refusal."""
        try:
            self._take_scene_settings(context)
            self._targets = self._levels()
        except ValueError as error:
            self.report({'ERROR'}, f"Ratios: {error}")
            return None
        try:
            programs = filter_programs(context)
        except ValueError as error:
            self.report({'ERROR'}, str(error))
            return None
        if programs[0] is None:
            self.report({'ERROR'}, "qova-character-lod not found: set its path in the add-on's preferences")
            return None
        move_vertices = not self.exact_vertices
        if move_vertices and programs[1] is None:
            # Moving needs the extended program; without it the levels are still made, exact.
            self.report({'WARNING'}, f"{lod_client.EXT_FILTER_NAME} not found beside the filter: "
                                     "the levels keep the original's vertices (Exact Vertices)")
            move_vertices = False
        # Levels of levels would be made from an already reduced mesh.
        objects = [obj for obj in context.selected_objects
                   if obj.type == 'MESH' and obj.get(lod_build.SOURCE_KEY) is None]
        if not objects:
            self.report({'ERROR'}, "select the original meshes, not their LODs")
            return None
        self._started = time.perf_counter()
        self._sources = []
        for obj in sorted(objects, key=lambda o: o.name):
            source = lod_build.read_source(obj, context, self.normal_weight, self.uv_weight)
            if source.triangles == 0:
                self.report({'WARNING'}, f"{obj.name}: no faces, skipped")
            else:
                self._sources.append((obj, source))
        if self.lock_meeting and len(self._sources) > 1:
            for (_, source), count in zip(self._sources, lod_build.lock_meeting_borders(self._sources)):
                source.meeting_locked = count
        # The threads get plain values: Blender's data is not theirs to read.
        settings = types.SimpleNamespace(target_error=self.target_error, lock_border=self.lock_border,
                                         regularize=self.regularize, move_vertices=move_vertices)
        return lod_jobs.LevelBatch([source for _, source in self._sources], self._targets, settings, programs)

    # --- running ---

    def execute(self, context):
        batch = self._start(context)
        if batch is None:
            return {'CANCELLED'}
        batch.run()
        return self._finish(context, batch)

    def invoke(self, context, event):
        batch = self._start(context)
        if batch is None:
            return {'CANCELLED'}
        self._batch = batch
        window_manager = context.window_manager
        self._timer = window_manager.event_timer_add(POLL_SECONDS, window=context.window)
        window_manager.progress_begin(0, 100)
        window_manager.modal_handler_add(self)
        self._status(context)
        return {'RUNNING_MODAL'}

    def _status(self, context):
        jobs = self._batch.jobs
        done = sum(1 for job in jobs if job.done() and job in jobs[:self._batch._next])
        if context.workspace is not None:
            context.workspace.status_text_set(f"Generating LODs: {done} of {len(jobs)} levels (Esc to cancel)")
        context.window_manager.progress_update(int(100 * self._batch.progress()))

    def _end_modal(self, context):
        window_manager = context.window_manager
        window_manager.event_timer_remove(self._timer)
        window_manager.progress_end()
        if context.workspace is not None:
            context.workspace.status_text_set(None)

    def modal(self, context, event):
        if event.type == 'ESC':
            self._batch.cancel()
            self._end_modal(context)
            self.report({'WARNING'}, "Generate LODs cancelled: no level was made")
            return {'CANCELLED'}
        if event.type in NAVIGATION_EVENTS:
            return {'PASS_THROUGH'}
        if event.type != 'TIMER':
            # The scene must stay as it was read until the levels are built.
            return {'RUNNING_MODAL'}
        if not self._batch.poll():
            self._status(context)
            return {'RUNNING_MODAL'}
        self._end_modal(context)
        return self._finish(context, self._batch)

    # --- results ---

    def _finish(self, context, batch):
        lines = []
        for obj, source in self._sources:
            jobs = batch.outcomes(source)
            failed = next((job.outcome.failure for job in jobs if job.outcome.failure), None)
            if failed is not None:
                self.report({'ERROR'}, f"{obj.name}: {failed}")
                continue
            levels = []
            for level, job in enumerate(jobs, start=1):
                outcome = job.outcome
                if outcome.vanished:
                    # A small part is kept at its previous level rather than lost or failing the object.
                    levels.append(levels[-1] if levels else (source.indices, None))
                    kept = f"LOD{level - 1}" if level > 1 else "the original's triangles"
                    self.report({'WARNING'}, f"{obj.name}: LOD{level} would have no triangle left at "
                                             f"{job.target!r}; it keeps {kept}")
                    continue
                levels.append((outcome.indices, outcome.moved))
                if outcome.short:
                    self.report({'WARNING'}, f"{obj.name}: LOD{level} stopped at {outcome.triangles:,} triangles "
                                             f"for a target of {outcome.target_triangles:,}: "
                                             f"{short_reason(source, outcome, self)}")
            lines.append(self._build_levels(context, obj, source, levels))
        lod_export.remove_empty_collections()
        if not lines:
            return {'CANCELLED'}
        self.report({'INFO'}, "; ".join(lines) + f" ({time.perf_counter() - self._started:.2f} s)")
        return {'FINISHED'}

    def _build_levels(self, context, obj, source, levels):
        for earlier in lod_build.earlier_levels(obj):
            lod_build.remove_object(earlier)
        base = base_name(obj.name)
        if (self.name_original or self.engine != 'NONE') and not obj.name.endswith("_LOD0"):
            wanted = base + "_LOD0"
            if bpy.data.objects.get(wanted) is None:
                obj.name = wanted
            else:
                self.report({'WARNING'}, f"{obj.name}: not renamed, {wanted} is taken")
        if source.shape_keys_dropped:
            self.report({'WARNING'}, f"{obj.name}: shape keys left out, its modifiers give the shapes "
                                     "different vertex counts")
        collection = lod_export.levels_collection(obj, context.scene)
        counts = []
        for level, (indices, moved) in enumerate(levels, start=1):
            name = f"{base}_LOD{level}"
            mesh, used, offsets = lod_build.level_mesh(source, indices, name, moved)
            lod = lod_build.level_object(obj, source, mesh, used, name, level, collection, offsets)
            if lod.name != name:
                self.report({'WARNING'}, f"{name} is another object: this level is {lod.name}")
            counts.append(len(mesh.polygons))
        return f"{obj.name}: {source.triangles:,} → " + ", ".join(f"{n:,}" for n in counts) + " triangles"


def selected_chains(context):
    """[original, LOD1, ...] for each selected original or level that has levels."""
    originals = []
    for obj in context.selected_objects:
        original = obj.get(lod_build.SOURCE_KEY) or obj
        if original not in originals and lod_export.levels_of(original):
            originals.append(original)
    return [[original] + lod_export.levels_of(original) for original in sorted(originals, key=lambda o: o.name)]


class EXPORT_SCENE_OT_qova_lod_chain(bpy.types.Operator):
    """Export the selected meshes' LOD chains"""
    bl_idname = "export_scene.qova_lod_chain"
    bl_label = "Export LOD Chain"

    __annotations__ = dict(
        filepath=bpy.props.StringProperty(subtype='FILE_PATH', options={'SKIP_SAVE'}),
        export_format=bpy.props.EnumProperty(name="Format", items=EXPORT_FORMATS, default='FBX',
                                             options={'SKIP_SAVE'}),
        engine=bpy.props.EnumProperty(name="Engine", items=ENGINES, default='NONE', options={'SKIP_SAVE'}),
    )

    EXTENSIONS = {'FBX': ".fbx", 'GLTF': ".glb", 'LEVELS_FBX': ".fbx", 'LEVELS_GLB': ".glb"}

    @classmethod
    def poll(cls, context):
        if context.mode != 'OBJECT':
            return False
        return bool(selected_chains(context))

    def _defaults(self, context):
        settings = context.scene.qova_lod
        for name in ("export_format", "engine"):
            if not self.properties.is_property_set(name):
                setattr(self, name, getattr(settings, name))

    def invoke(self, context, event):
        self._defaults(context)
        if not self.filepath:
            chains = selected_chains(context)
            folder = os.path.dirname(bpy.data.filepath) if bpy.data.filepath else os.path.expanduser("~")
            self.filepath = os.path.join(folder, base_name(chains[0][0].name) + self.EXTENSIONS[self.export_format])
        context.window_manager.fileselect_add(self)
        return {'RUNNING_MODAL'}

    def _path(self, suffix=""):
        path = bpy.path.abspath(self.filepath)
        stem, extension = os.path.splitext(path)
        wanted = self.EXTENSIONS[self.export_format]
        if extension.lower() != wanted:
            stem = path  # a folder-like or foreign name keeps all of itself
        return stem + suffix + wanted

    def execute(self, context):
        self._defaults(context)
        if not self.filepath:
            self.report({'ERROR'}, "Export LOD Chain: no file given")
            return {'CANCELLED'}
        chains = selected_chains(context)
        if not chains:
            self.report({'ERROR'}, "Export LOD Chain: select meshes that have LODs")
            return {'CANCELLED'}
        for chain in chains:
            if not chain[0].name.endswith("_LOD0") and self.engine != 'NONE':
                self.report({'WARNING'}, f"{chain[0].name}: not named _LOD0, so its level 0 is known by its "
                                         "place in the group only")
        folder = os.path.dirname(self._path())
        if folder and not os.path.isdir(folder):
            self.report({'ERROR'}, f"Export LOD Chain: {folder} is not a folder")
            return {'CANCELLED'}
        view_layer = context.view_layer
        try:
            with lod_export.everything_shown(view_layer):
                written = self._export(context, chains, view_layer)
        except (OSError, ValueError, RuntimeError) as error:
            self.report({'ERROR'}, f"Export LOD Chain: {error}")
            return {'CANCELLED'}
        self.report({'INFO'}, "Exported " + ", ".join(written))
        return {'FINISHED'}

    def _export(self, context, chains, view_layer):
        if self.export_format == 'FBX':
            path = self._path()
            with lod_export.grouped(chains, self.engine, context.scene, view_layer) as groups:
                members = [o for group, chain in zip(groups, chains) for o in [group] + chain]
                lod_export.export_fbx(path, lod_export.select_for_export(view_layer, members))
            return [path]
        if self.export_format == 'GLTF':
            path = self._path()
            lod_export.select_for_export(view_layer, [o for chain in chains for o in chain])
            lod_export.export_gltf(path)
            document, binary = lod_export.read_gltf_json(path)
            missing = lod_export.add_msft_lod(document, [[o.name for o in chain] for chain in chains])
            lod_export.write_gltf_json(path, document, binary)
            for name in missing:
                self.report({'WARNING'}, f"{name}: its nodes were not all in the glTF, so it has no MSFT_lod")
            return [path]
        written = []
        for level in range(max(len(chain) for chain in chains)):
            path = self._path(f"_LOD{level}")
            ordered = lod_export.select_for_export(view_layer, [chain[level] for chain in chains
                                                                if level < len(chain)])
            if self.export_format == 'LEVELS_FBX':
                lod_export.export_fbx(path, ordered)
            else:
                lod_export.export_gltf(path)
            written.append(path)
        return written


class VIEW3D_PT_qova_lod(bpy.types.Panel):
    bl_label = "Generate LODs"
    bl_space_type = 'VIEW_3D'
    bl_region_type = 'UI'
    bl_category = "LOD"

    def draw(self, context):
        settings = context.scene.qova_lod
        layout = self.layout
        layout.prop(settings, "engine")
        layout.prop(settings, "ratios")
        column = layout.column(align=True)
        column.prop(settings, "normal_weight")
        column.prop(settings, "uv_weight")
        column.prop(settings, "target_error")
        layout.prop(settings, "lock_meeting")
        layout.prop(settings, "lock_border")
        layout.prop(settings, "regularize")
        layout.prop(settings, "exact_vertices")
        layout.prop(settings, "name_original")
        layout.operator(OBJECT_OT_qova_generate_lods.bl_idname, icon='MOD_DECIM')
        row = layout.row(align=True)
        row.prop(settings, "show_levels", icon='HIDE_OFF' if settings.show_levels else 'HIDE_ON', toggle=True)
        layout.separator()
        column = layout.column(align=True)
        column.prop(settings, "export_format", text="")
        column.operator(EXPORT_SCENE_OT_qova_lod_chain.bl_idname, text="Export LOD Chain", icon='EXPORT')


CLASSES = (QovaLodPreferences, QovaLodSettings, OBJECT_OT_qova_generate_lods, EXPORT_SCENE_OT_qova_lod_chain,
           VIEW3D_PT_qova_lod)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Scene.qova_lod = bpy.props.PointerProperty(type=QovaLodSettings)


def unregister():
    del bpy.types.Scene.qova_lod
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
