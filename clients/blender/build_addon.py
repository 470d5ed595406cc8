#!/usr/bin/env python3
"""Packs the Blender add-on into one zip that Blender installs:

    python3 clients/blender/build_addon.py OUTPUT.zip [--filter build/bin/qova-character-lod]
        [--ext-filter build/bin/qova-character-lod-ext]

The zip holds qova_lod_blender/ with the Python client inside it, and with
--filter also the filter program (and qova-character-lod-ext, given or found
beside it), which the add-on then runs by default.
"""

import argparse
import os
import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ADDON = HERE / "qova_lod_blender"
CLIENT = HERE.parent / "python" / "qova_lod"
EXT_FILTER_NAME = "qova-character-lod-ext"


def is_program(path):
    return path.is_file() and os.access(path, os.X_OK)


def python_files(folder):
    return sorted(p for p in folder.rglob("*.py") if "__pycache__" not in p.parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=pathlib.Path)
    parser.add_argument("--filter", type=pathlib.Path, help="the qova-character-lod program to bundle")
    parser.add_argument("--ext-filter", type=pathlib.Path,
                        help="the qova-character-lod-ext program to bundle (default: the one beside --filter)")
    options = parser.parse_args()
    for program in (options.filter, options.ext_filter):
        if program is not None and not is_program(program):
            sys.exit(f"build_addon: {program} is not an executable file")
    if options.ext_filter is None and options.filter is not None:
        beside = options.filter.with_name(EXT_FILTER_NAME)
        options.ext_filter = beside if is_program(beside) else None

    partial = options.output.with_name(options.output.name + ".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in python_files(ADDON):
            archive.write(path, pathlib.Path("qova_lod_blender") / path.relative_to(ADDON))
        for path in python_files(CLIENT):
            archive.write(path, pathlib.Path("qova_lod_blender") / "qova_lod" / path.relative_to(CLIENT))
        if options.filter is not None:
            archive.write(options.filter, "qova_lod_blender/qova_lod/qova-character-lod")
        if options.ext_filter is not None:
            archive.write(options.ext_filter, f"qova_lod_blender/qova_lod/{EXT_FILTER_NAME}")
    os.replace(partial, options.output)
    print(f"wrote {options.output}")


if __name__ == "__main__":
    main()
