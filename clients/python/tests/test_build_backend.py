"""The package's own build backend: the wheels and the source archive it
writes, their records, and that it writes nothing into the source tree."""

import base64
import csv
import hashlib
import importlib.util
import io
import os
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_backend(root=ROOT, name="qova_lod_backend_under_test"):
    spec = importlib.util.spec_from_file_location(name, root / "_backend" / "qova_lod_backend.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


BACKEND = load_backend()


def tree_listing(root=ROOT):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def package_sources(root=ROOT):
    return {str(path.relative_to(root)): path.read_bytes() for path in sorted((root / "qova_lod").rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts}


def wheel_contents(path):
    with zipfile.ZipFile(path) as wheel:
        return {name: wheel.read(name) for name in wheel.namelist()}


def check_record(contents, dist_info):
    """Every file but RECORD is in RECORD with its true hash and size, RECORD itself without."""
    rows = list(csv.reader(io.StringIO(contents[f"{dist_info}/RECORD"].decode())))
    listed = {row[0]: row[1:] for row in rows}
    assert set(listed) == set(contents)
    assert listed.pop(f"{dist_info}/RECORD") == ["", ""]
    for name, (digest, size) in listed.items():
        expected = base64.urlsafe_b64encode(hashlib.sha256(contents[name]).digest()).rstrip(b"=").decode()
        assert digest == "sha256=" + expected and int(size) == len(contents[name]), name


@pytest.fixture
def unchanged_tree():
    before = tree_listing()
    yield
    assert tree_listing() == before, "the build wrote into the source tree"


def test_wheel_holds_the_package_with_a_true_record(tmp_path, unchanged_tree):
    name = BACKEND.build_wheel(str(tmp_path))
    assert name == "qova_lod-1.0.0-py3-none-any.whl"
    assert sorted(os.listdir(tmp_path)) == [name]  # no temporary left beside it
    contents = wheel_contents(tmp_path / name)
    dist_info = "qova_lod-1.0.0.dist-info"
    sources = package_sources()
    assert "qova_lod/py.typed" in sources and "qova_lod/_compact.py" in sources
    assert {k: v for k, v in contents.items() if not k.startswith(dist_info)} == sources
    check_record(contents, dist_info)
    metadata = contents[f"{dist_info}/METADATA"].decode().splitlines()
    for line in ("Name: qova-lod", "Version: 1.0.0", "Requires-Python: >=3.8", "Provides-Extra: numpy",
                 'Requires-Dist: numpy; extra == "numpy"'):
        assert line in metadata
    assert "Root-Is-Purelib: true" in contents[f"{dist_info}/WHEEL"].decode().splitlines()

    # The same files make the same bytes.
    again = tmp_path / "again"
    again.mkdir()
    assert (again / BACKEND.build_wheel(str(again))).read_bytes() == (tmp_path / name).read_bytes()
    # pip's metadata step writes what the wheel holds.
    folder = BACKEND.prepare_metadata_for_build_wheel(str(tmp_path / "meta"))
    assert (tmp_path / "meta" / folder / "METADATA").read_bytes() == contents[f"{dist_info}/METADATA"]


def test_editable_wheel_puts_the_tree_on_the_path(tmp_path, unchanged_tree):
    contents = wheel_contents(tmp_path / BACKEND.build_editable(str(tmp_path)))
    check_record(contents, "qova_lod-1.0.0.dist-info")
    path_files = [name for name in contents if name.endswith(".pth")]
    assert path_files == ["__editable__.qova_lod-1.0.0.pth"]
    assert contents[path_files[0]].decode() == str(ROOT) + "\n"
    assert BACKEND.get_requires_for_build_editable() == BACKEND.get_requires_for_build_wheel() == []


def test_source_archive_builds_the_same_wheel(tmp_path, unchanged_tree):
    name = BACKEND.build_sdist(str(tmp_path))
    assert name == "qova_lod-1.0.0.tar.gz"
    with tarfile.open(tmp_path / name) as archive:
        names = archive.getnames()
        assert all(n.startswith("qova_lod-1.0.0/") for n in names)
        archive.extractall(tmp_path / "unpacked")
    unpacked = tmp_path / "unpacked" / "qova_lod-1.0.0"
    assert (unpacked / "PKG-INFO").is_file() and (unpacked / "pyproject.toml").is_file()
    from_archive = load_backend(unpacked, "qova_lod_backend_from_archive")
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    wheel_a = tmp_path / "a" / from_archive.build_wheel(str(tmp_path / "a"))
    wheel_b = tmp_path / "b" / BACKEND.build_wheel(str(tmp_path / "b"))
    assert wheel_contents(wheel_a) == wheel_contents(wheel_b)


def test_reader_for_older_pythons_reads_pyproject_as_tomllib_does(tmp_path):
    tomllib = pytest.importorskip("tomllib")
    text = (ROOT / "pyproject.toml").read_text()
    assert BACKEND._read_toml_subset(text) == tomllib.loads(text)
    with pytest.raises(BACKEND.BuildError, match="pyproject.toml line 2: a value this backend cannot read"):
        BACKEND._read_toml_subset('[project]\nname = { a = 1 }\n')


@pytest.mark.parametrize("project, expected", [
    ('name = "qova lod"\nversion = "1"', "name 'qova lod' is not a valid distribution name"),
    ('name = "qova-lod"\nversion = "1/../x"', "version '1/../x' is not a valid version"),
    ('name = "qova-lod"', "[project] version must be a one-line string"),
], ids=["name with a space", "version with a slash", "no version"])
def test_unusable_metadata_is_refused(tmp_path, monkeypatch, project, expected):
    (tmp_path / "pyproject.toml").write_text(
        f'[project]\n{project}\ndescription = "x"\nrequires-python = ">=3.8"\n')
    monkeypatch.setattr(BACKEND, "_ROOT", str(tmp_path))
    with pytest.raises(BACKEND.BuildError) as raised:
        BACKEND.build_wheel(str(tmp_path))
    assert expected in str(raised.value)
    assert not any(name.endswith(".whl") for name in os.listdir(tmp_path))


def test_importing_the_backend_leaves_no_bytecode_in_the_tree(tmp_path, unchanged_tree):
    # pip imports the backend from the tree, where Python would cache its bytecode.
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX")}
    done = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import qova_lod_backend",
                           str(ROOT / "_backend")], cwd=tmp_path, env=environment, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
