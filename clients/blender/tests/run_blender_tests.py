#!/usr/bin/env python3
"""Packs the add-on with the built filter, then runs test_addon.py in a
background Blender with a private home folder and no standard input.

    run_blender_tests.py --blender blender --filter build/bin/qova-character-lod
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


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
    output = done.stdout.decode("utf-8", "replace")
    print(output)
    problems = []
    if done.returncode != 0:
        problems.append(f"blender ended with status {done.returncode}")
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
                ("Tail", "2", "no more could be removed, even across normal seams; held by 16 locked vertices "
                              "(bones' strongest)")}
    for part in ("Neck", "Torso"):
        expected.add((part, "2", "no more could be removed, even across normal seams; held by 16 locked vertices "
                                 "(where parts meet)"))
    if set(short) != expected:
        problems.append(f"short-level warnings {sorted(set(short) ^ expected)} differ from those expected")
    if not re.search(r"^blender add-on: \d+ passed, 0 failed$", output, re.MULTILINE):
        problems.append("the add-on test did not finish with 0 failed")
    for problem in problems:
        print(f"run_blender_tests: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
