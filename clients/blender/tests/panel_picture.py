"""Takes the picture of the panel in docs/clients.md: run under a display (Xvfb is fine)

    xvfb-run -s "-screen 0 1280x800x24" blender --factory-startup --enable-event-simulate \
        --window-geometry 0 0 1280 800 EMPTY.blend \
        --python clients/blender/tests/panel_picture.py -- --zip ADDON.zip --filter PATH --output PNG

(a .blend file on the command line keeps the splash screen away). It
installs the add-on, builds the test's skinned tube, clicks the sidebar's LOD
tab, runs Generate LODs as a click does (modal, polling its children), and
saves the 3D View, with the panel and the run's Redo panel, as a picture.
"""

import os
import sys

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_addon  # noqa: E402  (its scene builders; its checks do not run on import)


def options():
    arguments = sys.argv[sys.argv.index("--") + 1:]
    return dict(zip(arguments[0::2], arguments[1::2]))


def view_3d():
    window = bpy.context.window_manager.windows[0]
    area = max((a for a in window.screen.areas if a.type == 'VIEW_3D'), key=lambda a: a.width * a.height)
    return window, area, {r.type: r for r in area.regions}


def open_lod_tab():
    window, area, regions = view_3d()
    with bpy.context.temp_override(window=window, area=area, region=regions['WINDOW']):
        bpy.ops.view3d.view_all()
    # No script setting picks a sidebar tab in every version: click it. The
    # tabs stand at the sidebar's right edge, the LOD tab fourth from the top.
    sidebar = regions['UI']
    x, y = sidebar.x + sidebar.width - 12, sidebar.y + sidebar.height // 2
    window.event_simulate(type='MOUSEMOVE', value='NOTHING', x=x, y=y)
    for _ in range(3):  # Ctrl+Wheel over the sidebar steps through its tabs
        window.event_simulate(type='WHEELDOWNMOUSE', value='PRESS', x=x, y=y, ctrl=True)
    return None


def take_picture(output):
    """The whole window: the sidebar's panel on the right, the Redo panel of
    the run at the bottom left."""
    window, area, regions = view_3d()
    with bpy.context.temp_override(window=window, area=area, region=regions['WINDOW']):
        bpy.ops.screen.screenshot(filepath=output)
    import numpy as np
    image = bpy.data.images.load(output)
    width, height = image.size
    pixels = np.array(image.pixels[:], dtype=np.float32).reshape(height, width, 4)
    # The 3D View alone, without the editors around it.
    small = pixels[area.y:area.y + area.height, area.x:area.x + area.width]
    picture = bpy.data.images.new("panel", small.shape[1], small.shape[0])
    picture.pixels.foreach_set(np.ascontiguousarray(small).reshape(-1))
    picture.filepath_raw = output
    picture.file_format = 'PNG'
    bpy.context.scene.render.image_settings.color_mode = 'RGB'
    bpy.context.scene.render.image_settings.compression = 100
    picture.save_render(output)


def open_redo_panel():
    """Clicks the collapsed Redo panel's header, at the 3D View's bottom left."""
    window, area, regions = view_3d()
    hud = regions.get('HUD')
    x, y = (hud.x + 40, hud.y + hud.height - 10) if hud is not None and hud.width > 1 else (area.x + 60, area.y + 18)
    window.event_simulate(type='MOUSEMOVE', value='NOTHING', x=x, y=y)
    window.event_simulate(type='LEFTMOUSE', value='PRESS', x=x, y=y)
    window.event_simulate(type='LEFTMOUSE', value='RELEASE', x=x, y=y)
    return None


def generate_in_window():
    """The operator as a click runs it: modal, its levels made by children it polls."""
    window, area, regions = view_3d()
    with bpy.context.temp_override(window=window, area=area, region=regions['WINDOW']):
        result = bpy.ops.object.qova_generate_lods('INVOKE_DEFAULT')
    print(f"panel_picture: the operator started {sorted(result)}")
    return None


def when_levels_made(tube, output):
    def wait():
        levels = test_addon.levels_of(tube)
        if len(levels) < 3:
            return 0.2
        last = bpy.context.window_manager.operators[-1] if bpy.context.window_manager.operators else None
        print(f"panel_picture: {len(levels)} levels made in the window; the Redo panel's operator "
              f"{last.bl_idname if last else None}, {last.properties.lod_count if last else 0} rows")
        # As the Redo panel does when a row changes: its last level a triangle target.
        last.properties.use_triangles[2] = True
        last.properties.level_triangles[2] = 100
        window, area, regions = view_3d()
        with bpy.context.temp_override(window=window, area=area, region=regions['WINDOW']):
            bpy.ops.ed.undo_redo()
        tube_now = bpy.data.objects.get("Tube_LOD0")
        levels = test_addon.levels_of(tube_now) if tube_now is not None else []
        print(f"panel_picture: after Redo, {[len(o.data.polygons) for o in levels]} triangles per level")
        for level, offset in zip(levels, (1.0, 2.0, 3.0)):
            level.location.x -= offset  # side by side, for the picture only
        open_lod_tab()
        bpy.app.timers.register(open_redo_panel, first_interval=1.0)
        bpy.app.timers.register(lambda: (take_picture(output), bpy.ops.wm.quit_blender()) and None,
                                first_interval=2.5)
        return None
    return wait


def main():
    settings = options()
    bpy.ops.preferences.addon_install(filepath=settings["--zip"], overwrite=True)
    bpy.ops.preferences.addon_enable(module="qova_lod_blender")
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = settings["--filter"]
    tube, rig = test_addon.tube_scene()
    test_addon.select_only(tube)
    bpy.context.scene.qova_lod.engine = 'UNITY'
    _, area, _ = view_3d()
    area.spaces.active.show_region_ui = True
    area.spaces.active.overlay.show_wireframes = True
    bpy.app.timers.register(generate_in_window, first_interval=2.0)
    bpy.app.timers.register(lambda: bpy.ops.ed.undo_push(message="Tube scene") and None, first_interval=1.0)
    bpy.app.timers.register(when_levels_made(tube, settings["--output"]), first_interval=3.5)


main()
