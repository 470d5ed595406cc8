"""Takes the picture of the panel in docs/clients.md: run under a display (Xvfb is fine)

    xvfb-run -s "-screen 0 1280x800x24" blender --factory-startup --enable-event-simulate \
        --window-geometry 0 0 1280 800 EMPTY.blend \
        --python clients/blender/tests/panel_picture.py -- --zip ADDON.zip --filter PATH --output PNG

(a .blend file on the command line keeps the splash screen away). It
installs the add-on, builds the test's skinned tube, makes its levels, clicks
the sidebar's LOD tab and saves the 3D View's sidebar side as a picture.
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
    window, area, regions = view_3d()
    with bpy.context.temp_override(window=window, area=area, region=regions['WINDOW']):
        bpy.ops.screen.screenshot_area(filepath=output)
    # Keep the sidebar's top, where the panel is: the picture stays small.
    import numpy as np
    image = bpy.data.images.load(output)
    width, height = image.size
    pixels = np.array(image.pixels[:], dtype=np.float32).reshape(height, width, 4)
    sidebar = regions['UI']
    crop_width = min(width, area.x + area.width - sidebar.x + 8)
    crop_height = min(height, 300)
    cropped = np.ascontiguousarray(pixels[height - crop_height:, width - crop_width:])
    picture = bpy.data.images.new("panel", crop_width, crop_height)
    picture.pixels.foreach_set(cropped.reshape(-1))
    picture.filepath_raw = output
    picture.file_format = 'PNG'
    bpy.context.scene.render.image_settings.color_mode = 'RGB'
    bpy.context.scene.render.image_settings.compression = 100
    picture.save_render(output)
    bpy.ops.wm.quit_blender()


def main():
    settings = options()
    bpy.ops.preferences.addon_install(filepath=settings["--zip"], overwrite=True)
    bpy.ops.preferences.addon_enable(module="qova_lod_blender")
    bpy.context.preferences.addons["qova_lod_blender"].preferences.filter_path = settings["--filter"]
    tube, rig = test_addon.tube_scene()
    test_addon.select_only(tube)
    bpy.context.scene.qova_lod.name_original = True
    bpy.ops.object.qova_generate_lods()
    for level, offset in zip(test_addon.levels_of(tube), (1.0, 2.0, 3.0)):
        level.location.x -= offset  # side by side, for the picture only
    _, area, _ = view_3d()
    area.spaces.active.show_region_ui = True
    area.spaces.active.overlay.show_wireframes = True
    bpy.app.timers.register(open_lod_tab, first_interval=2.0)
    bpy.app.timers.register(lambda: take_picture(settings["--output"]), first_interval=4.0)


main()
