"""The type hints hold: mypy finds the package consistent, and a typed
caller's code (typed_usage.py) passes mypy --strict against the public API."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def mypy(tmp_path, *arguments):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    command = [sys.executable, "-m", "mypy", "--config-file", "tests/mypy.ini", "--cache-dir", str(tmp_path / "cache"),
               "--no-error-summary", *arguments]
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True,
                          env={"MYPYPATH": str(ROOT), "PATH": "/usr/bin:/bin"}, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_package_type_checks(tmp_path):
    mypy(tmp_path, "qova_lod")


def test_a_strictly_typed_caller_type_checks(tmp_path):
    # Silent on the package's own internals; every public signature the caller meets must be typed.
    mypy(tmp_path, "--strict", "--follow-imports=silent", "tests/typed_usage.py")
