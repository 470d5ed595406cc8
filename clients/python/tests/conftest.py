"""Fixtures: the built filter, the C++ encoder, and the client loaded twice,
once with numpy and once as if numpy were not installed."""

import importlib.util
import os
import pathlib
import sys

import pytest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1] / "qova_lod"
sys.path.insert(0, str(PACKAGE_DIR.parent))

import qova_lod  # noqa: E402


def load_client(name, package_dir=PACKAGE_DIR, without_numpy=False):
    """Loads the package from package_dir under another module name."""
    saved = sys.modules.get("numpy", None), "numpy" in sys.modules
    if without_numpy:
        sys.modules["numpy"] = None  # makes `import numpy` fail
    try:
        spec = importlib.util.spec_from_file_location(name, package_dir / "__init__.py",
                                                      submodule_search_locations=[str(package_dir)])
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    finally:
        if without_numpy:
            if saved[1]:
                sys.modules["numpy"] = saved[0]
            else:
                del sys.modules["numpy"]
    return module


_STDLIB_CLIENT = load_client("qova_lod_without_numpy", without_numpy=True)


@pytest.fixture(params=["numpy", "stdlib"])
def client(request):
    """The client as a numpy user and as a standard-library user get it."""
    if request.param == "numpy":
        assert qova_lod._client._np is not None, "python3-numpy is needed for these tests"
        return qova_lod
    assert _STDLIB_CLIENT._client._np is None
    return _STDLIB_CLIENT


def _built(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"set {variable} to the built program (ctest does)")
    return path


@pytest.fixture(scope="session")
def filter_path():
    return _built("QOVA_FILTER")


@pytest.fixture(scope="session")
def encoder_path():
    return _built("QOVA_ENCODE_REQUEST")


@pytest.fixture(scope="session")
def tool_path():
    """The built qova-lod-mesh, from QOVA_LOD_MESH (set by the build's test entry)."""
    path = os.environ.get("QOVA_LOD_MESH")
    if path is None:
        pytest.skip("QOVA_LOD_MESH is not set: the mesh tool was not built")
    if not os.access(path, os.X_OK):
        pytest.fail(f"QOVA_LOD_MESH={path} is not the built qova-lod-mesh")
    return path


@pytest.fixture(scope="session")
def ext_filter_path(filter_path):
    """qova-character-lod-ext: QOVA_EXT_FILTER, else the one built beside the filter."""
    path = qova_lod.find_ext_filter(filter_path)
    if path is None:
        pytest.fail("qova-character-lod-ext is neither named by QOVA_EXT_FILTER nor built beside the filter")
    return path
