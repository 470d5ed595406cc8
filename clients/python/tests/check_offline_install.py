#!/usr/bin/env python3
"""A fresh venv installs qova-lod with no network, as a user on Debian would:

    /usr/bin/python3 check_offline_install.py --filter build/bin/qova-character-lod

Run by ctest as python_install. Creates a venv (this Python's `-m venv`, so
Debian's python3-venv) in a temporary folder, pip installs clients/python with
no index (`--no-index`, PIP_NO_INDEX=1, no pip configuration and, where the
system allows it, in a namespace with no network at all), the normal isolated
build and then an editable one; in each, imports the package from outside the
tree, checks py.typed, sees the first call without a filter say what to
install, and runs one simplify() against the given filter. Fails when the
source tree gained or lost a file. Exits 77 (a skip to ctest) without venv.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SKIP = 77
# The whole check's budget; each step gets what is left.
BUDGET_SECONDS = 60.0

# Run inside the venv: the installed package, from outside the tree.
PROBE = r"""
import os, sys
import qova_lod
where = os.path.dirname(os.path.abspath(qova_lod.__file__))
expected = os.path.abspath(sys.argv[1])
assert where.startswith(expected + os.sep), f"qova_lod imported from {where}, not under {expected}"
assert os.path.isfile(os.path.join(where, "py.typed")), "py.typed is not installed"
grid = [(x / 4, y / 4, 0.0) for y in range(5) for x in range(5)]
triangles = [t for y in range(4) for x in range(4)
             for t in ((5 * y + x, 5 * y + x + 1, 5 * y + x + 6), (5 * y + x, 5 * y + x + 6, 5 * y + x + 5))]
filter_path = os.environ.pop("QOVA_FILTER")
try:
    qova_lod.simplify(grid, triangles, ratio=0.5)
except qova_lod.LodError as error:
    message = str(error)
    for option in ("filter=PATH", "QOVA_FILTER=PATH", "cmake --install"):
        assert option in message, f"the no-filter line does not name {option}: {message}"
else:
    raise AssertionError("simplify() ran with no filter anywhere")
os.environ["QOVA_FILTER"] = filter_path
result = qova_lod.simplify(grid, triangles, target_triangles=8)
level = qova_lod.compact(result, grid)
assert len(result.indices) <= 8 and len(level.positions) <= 25, (len(result.indices), len(level.positions))
print(f"  {qova_lod.__name__} from {where}: {len(triangles)} triangles -> {len(result.indices)}, "
      f"{len(level.positions)} vertices used")
"""


class CheckFailed(Exception):
    pass


def tree_listing():
    """Every path under the package's folder, ignored ones too."""
    return {str(path.relative_to(ROOT)) for path in ROOT.rglob("*")}


def no_network_prefix():
    """A command prefix that cuts the network off, or [] where the system does not allow one."""
    unshare = shutil.which("unshare")
    for prefix in ([unshare, "--net"], [unshare, "--map-root-user", "--net"]) if unshare else ():
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0:
                return prefix
        except (OSError, subprocess.TimeoutExpired):
            pass
    return []


def run(command, deadline, what, **options):
    left = deadline - time.monotonic()
    if left <= 0:
        raise CheckFailed(f"out of time before {what}")
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=left, **options)
    except subprocess.TimeoutExpired:
        raise CheckFailed(f"{what} did not finish within the {BUDGET_SECONDS:g} s budget") from None
    except OSError as error:
        raise CheckFailed(f"cannot run {command[0]}: {error.strerror}") from None
    if done.returncode != 0:
        raise CheckFailed(f"{what} failed (status {done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def pip_environment(scratch):
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PIP_", "PYTHON")) and k not in ("VIRTUAL_ENV",)}
    environment.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
                       PIP_CACHE_DIR=str(scratch / "pip-cache"), PYTHONNOUSERSITE="1")
    return environment


def check(filter_path, deadline):
    with tempfile.TemporaryDirectory(prefix="qova-lod-install-") as folder:
        scratch = pathlib.Path(folder)
        venv = scratch / "venv"
        run([sys.executable, "-m", "venv", str(venv)], deadline, "python3 -m venv")
        python = str(venv / "bin" / "python")
        environment = pip_environment(scratch)
        offline = no_network_prefix()
        how = "in a namespace with no network" if offline else \
            "with no index (this system allows no namespace without a network)"
        print(f"venv from {sys.executable}; pip runs {how}")
        # PATH holds no filter, so the first call without QOVA_FILTER meets the no-filter line.
        empty = scratch / "empty-bin"
        empty.mkdir()
        probe_environment = dict(environment, QOVA_FILTER=os.path.abspath(filter_path), PATH=str(empty))
        installs = [
            ("install", [], venv),
            ("editable install", ["--editable"], ROOT),
        ]
        for what, flags, imported_from in installs:
            before = tree_listing()
            run(offline + [python, "-m", "pip", "install", "--no-index", *flags, str(ROOT)], deadline,
                f"pip {what}", env=environment, cwd=scratch)
            after = tree_listing()
            if after != before:
                raise CheckFailed(f"pip {what} changed the source tree: new " +
                                  ", ".join(sorted(after - before)) + "; gone " + ", ".join(sorted(before - after)))
            print(f"pip {what}: done, the source tree unchanged")
            # The editable one imports from the tree: no bytecode cache written there.
            probe_env = dict(probe_environment, PYTHONDONTWRITEBYTECODE="1") if flags else probe_environment
            print(run([python, "-c", PROBE, str(imported_from)], deadline, f"the package after the {what}",
                      env=probe_env, cwd=scratch), end="")
            run([python, "-m", "pip", "uninstall", "--yes", "qova-lod"], deadline, f"pip uninstall after the {what}",
                env=environment, cwd=scratch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--filter", required=True, help="the built qova-character-lod")
    options = parser.parse_args()
    if not (os.path.isfile(options.filter) and os.access(options.filter, os.X_OK)):
        print(f"--filter: {options.filter} is not an executable file", file=sys.stderr)
        return 1
    try:
        import ensurepip  # noqa: F401  Debian ships it in python3-venv
        import venv  # noqa: F401
    except ImportError:
        print(f"skipped: {sys.executable} has no venv with pip (apt-get install python3-venv)")
        return SKIP
    started = time.monotonic()
    try:
        check(options.filter, started + BUDGET_SECONDS)
    except CheckFailed as failure:
        print(f"check_offline_install: {failure}", file=sys.stderr)
        return 1
    print(f"offline install checked in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
