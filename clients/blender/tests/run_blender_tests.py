#!/usr/bin/env python3
"""Packs the add-on with the built filter, then runs test_addon.py in a
background Blender with a private home folder and no standard input.

    run_blender_tests.py --blender blender --filter build/bin/qova-character-lod
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def run_in_window(options, archive, scratch, environment):
    """The operator as a click runs it, in a real window under Xvfb; None
    (and a note) without xvfb-run."""
    xvfb_run = shutil.which("xvfb-run")
    if xvfb_run is None:
        print("run_blender_tests: xvfb-run not found, the window run (modal operator, Redo) is skipped")
        return None
    empty = scratch / "empty.blend"  # a file on the command line keeps the splash screen away
    subprocess.run([options.blender, "-b", "--factory-startup", "--python-expr",
                    f"import bpy; bpy.ops.wm.save_as_mainfile(filepath={str(empty)!r})"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=environment, timeout=120, check=True)
    done = subprocess.run(
        [xvfb_run, "-a", "-s", "-screen 0 1280x800x24", options.blender, "--factory-startup",
         "--python-exit-code", "1", "--enable-event-simulate", "--window-geometry", "0", "0", "1280", "800", str(empty),
         "--python", str(HERE / "panel_picture.py"), "--", "--zip", str(archive), "--filter", options.filter,
         "--output", str(scratch / "panel.png")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment, timeout=300)
    output = done.stdout.decode("utf-8", "replace")
    picture = scratch / "panel.png"
    if done.returncode != 0 or not picture.is_file() or picture.stat().st_size == 0:
        output += f"\nrun_blender_tests: the window run ended with status {done.returncode} and no picture\n"
    return output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blender", required=True)
    parser.add_argument("--filter", required=True)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qova-blender-") as scratch:
        scratch = pathlib.Path(scratch)
        archive = scratch / "qova_lod_blender.zip"
        subprocess.run([sys.executable, str(HERE.parent / "build_addon.py"), str(archive), "--filter", options.filter],
                       check=True)
        home = scratch / "home"
        home.mkdir()
        # Blender keeps its preferences and installed add-ons under HOME; a
        # private one leaves the user's alone and starts from nothing.
        environment = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
        for variable in ("BLENDER_USER_CONFIG", "BLENDER_USER_SCRIPTS", "BLENDER_USER_DATAFILES"):
            environment.pop(variable, None)
        done = subprocess.run(
            [options.blender, "-b", "--factory-startup", "--python-exit-code", "1",
             "--python", str(HERE / "test_addon.py"), "--", "--zip", str(archive), "--filter", options.filter],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
            timeout=600)
        window_output = run_in_window(options, archive, scratch, environment) if done.returncode == 0 else None
    output = done.stdout.decode("utf-8", "replace")
    print(output)
    problems = []
    if window_output is not None:
        print(window_output)
        # The run a click starts (modal), then the Redo panel's re-run with its last row a triangle
        # target of 100, met when the level has at most 100 and is within 2% of it.
        for line in (r"^panel_picture: 3 levels made in the window; the Redo panel's operator "
                     r"OBJECT_OT_qova_generate_lods, 3 rows$",
                     r"^panel_picture: after Redo, \[576, 288, (?:98|99|100)\] triangles per level$"):
            if not re.search(line, window_output, re.MULTILINE):
                problems.append(f"the window run printed no line like {line!r}")
        if "the window run ended with status" in window_output:
            problems.append("the window run failed")
    if done.returncode != 0:
        problems.append(f"blender ended with status {done.returncode}")
    if "No module named 'numpy'" in output:
        # Debian's Blender takes the standard library of the first python3 on PATH.
        problems.append("Blender's Python has no numpy: run this with Debian's /usr/bin/python3 (as ctest does) "
                        "and no other Python's folder first on PATH, or install python3-numpy")
    # The operator's report, as the status bar shows it: triangles per level and the time.
    for name in ("Sphere", "Tube"):
        if not re.search(rf"^Info: {name}: [\d,]+ → [\d,]+, [\d,]+, [\d,]+ triangles \(\d+\.\d\d s\)$", output,
                         re.MULTILINE):
            problems.append(f"no status report for {name}")
    # A warning for each level that stops short, saying why; none for a level on target.
    short = re.findall(r"^Warning: (\w+): LOD(\d) stopped at [\d,]+ triangles for a target of [\d,]+: (.*)$", output,
                       re.MULTILINE)
    expected = {("Ball_LOD0", "1", "the Max Error budget (0) was reached (error 0)"),
                ("Ball_LOD0", "2", "the Max Error budget (0) was reached (error 0)"),
                ("Tail", "2", "no more could be removed, even across normal seams; held by 42 locked vertices "
                              "(bones' strongest)")}
    for part in ("Neck", "Torso"):
        expected.add((part, "2", "no more could be removed, even across normal seams; held by 16 locked vertices "
                                 "(where parts meet)"))
    if set(short) != expected:
        problems.append(f"short-level warnings {sorted(set(short) ^ expected)} differ from those expected")
    # The pole that would vanish at LOD2 keeps LOD1 there, and says so.
    if not re.search(r"^Warning: Pole: LOD2 would have no triangle left at .*; it keeps LOD1$", output, re.MULTILINE):
        problems.append("no warning that the pole keeps LOD1 at LOD2")
    if not re.search(r"^blender add-on: \d+ passed, 0 failed$", output, re.MULTILINE):
        problems.append("the add-on test did not finish with 0 failed")
    for problem in problems:
        print(f"run_blender_tests: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
