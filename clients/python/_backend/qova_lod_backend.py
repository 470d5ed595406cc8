"""qova-lod's build backend: the hooks pip calls to build the wheel, the
editable wheel and the source archive (PEP 517 and PEP 660), with the
standard library alone.

It needs nothing installed (pyproject.toml asks for no build requirements),
so pip builds the package with no network and no setuptools, isolated or not.
It reads the package's files and pyproject.toml and writes only into the
folder pip names: nothing lands in the source tree.
"""

import ast
import base64
import csv
import hashlib
import io
import os
import re
import tarfile
import tempfile
import time
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "qova_lod"
_BACKEND_FOLDER = "_backend"
_WHEEL_TAG = "py3-none-any"
# Zip entries cannot be dated before 1980.
_EARLIEST_ZIP_TIME = 315532800
_FILE_MODE = 0o644
_NAME_PATTERN = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$")
_VERSION_PATTERN = re.compile(r"^[0-9][0-9A-Za-z.+!-]*$")


class BuildError(Exception):
    """pyproject.toml or the package's files cannot be built into a wheel."""


# --- The project's metadata ---------------------------------------------------


def _read_toml_subset(text):
    """The tables of a TOML file that uses only what pyproject.toml here does:
    [table] headers and `key = value` lines whose values are strings or
    one-line lists of strings. For Pythons before 3.11, which lack tomllib."""
    tables, current = {}, None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = tables.setdefault(line[1:-1].strip(), {})
            continue
        key, equals, value = line.partition("=")
        if not equals or current is None:
            raise BuildError(f"pyproject.toml line {number}: not a `key = value` line inside a table")
        try:
            current[key.strip().strip('"')] = ast.literal_eval(value.strip())
        except (ValueError, SyntaxError):
            raise BuildError(f"pyproject.toml line {number}: a value this backend cannot read "
                             "(only strings and one-line lists of strings)") from None
    nested = {}
    for name, table in tables.items():
        place = nested
        for part in name.split(".")[:-1]:
            place = place.setdefault(part, {})
        place.setdefault(name.split(".")[-1], {}).update(table)
    return nested


def _read_pyproject():
    path = os.path.join(_ROOT, "pyproject.toml")
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise BuildError(f"cannot read {path}: {error.strerror}") from None
    try:
        import tomllib
    except ImportError:
        return _read_toml_subset(data.decode("utf-8"))
    try:
        return tomllib.loads(data.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise BuildError(f"{path} is not valid TOML: {error}") from None


def _string(project, key):
    value = project.get(key)
    if not isinstance(value, str) or not value or "\n" in value:
        raise BuildError(f"pyproject.toml: [project] {key} must be a one-line string")
    return value


def _strings(value, where):
    if not isinstance(value, list) or not all(isinstance(item, str) and "\n" not in item for item in value):
        raise BuildError(f"pyproject.toml: {where} must be a list of one-line strings")
    return value


def project_metadata():
    """The [project] fields this backend writes: name, version, summary,
    requires-python, dependencies and extras, checked."""
    project = _read_pyproject().get("project")
    if not isinstance(project, dict):
        raise BuildError("pyproject.toml has no [project] table")
    name, version = _string(project, "name"), _string(project, "version")
    if not _NAME_PATTERN.match(name):
        raise BuildError(f"pyproject.toml: [project] name {name!r} is not a valid distribution name")
    if not _VERSION_PATTERN.match(version):
        raise BuildError(f"pyproject.toml: [project] version {version!r} is not a valid version")
    extras = project.get("optional-dependencies", {})
    if not isinstance(extras, dict):
        raise BuildError("pyproject.toml: [project.optional-dependencies] must be a table")
    return {
        "name": name,
        "version": version,
        "summary": _string(project, "description"),
        "requires_python": _string(project, "requires-python"),
        "dependencies": _strings(project.get("dependencies", []), "[project] dependencies"),
        "extras": {extra: _strings(needs, f"optional dependency {extra}") for extra, needs in extras.items()},
    }


def _metadata_text(meta):
    lines = ["Metadata-Version: 2.1", f"Name: {meta['name']}", f"Version: {meta['version']}",
             f"Summary: {meta['summary']}", f"Requires-Python: {meta['requires_python']}"]
    lines += [f"Requires-Dist: {need}" for need in meta["dependencies"]]
    for extra, needs in meta["extras"].items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {need}; extra == "{extra}"' for need in needs]
    return "\n".join(lines) + "\n"


def _wheel_text():
    return f"Wheel-Version: 1.0\nGenerator: qova_lod_backend\nRoot-Is-Purelib: true\nTag: {_WHEEL_TAG}\n"


def _distribution(meta):
    """The name as wheel file names spell it: runs of other characters become one underscore."""
    return re.sub(r"[-_.]+", "_", meta["name"]).lower()


def _dist_info(meta):
    return f"{_distribution(meta)}-{meta['version']}.dist-info"


# --- The files ---------------------------------------------------------------


def _read(path):
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError as error:
        raise BuildError(f"cannot read {path}: {error.strerror}") from None


def _tree_files(folder):
    """Every file under `folder` of the source tree, as paths relative to the
    project, sorted; bytecode caches left out."""
    found = []
    for where, folders, names in os.walk(os.path.join(_ROOT, folder)):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(names):
            if not name.endswith((".pyc", ".pyo")):
                found.append(os.path.relpath(os.path.join(where, name), _ROOT).replace(os.sep, "/"))
    if not found:
        raise BuildError(f"{os.path.join(_ROOT, folder)} holds no files")
    return found


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _source_date():
    """SOURCE_DATE_EPOCH's seconds, or 1980's first: builds of the same files are the same bytes."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    return max(int(epoch) if epoch.isdigit() else 0, _EARLIEST_ZIP_TIME)


def _zip_time():
    return time.gmtime(_source_date())[:6]


def _write_atomically(folder, name, write):
    """Writes `name` in `folder` through a temporary file beside it, so that a
    failed build leaves no half file behind."""
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(handle, "wb") as stream:
            write(stream)
        os.replace(temporary, os.path.join(folder, name))
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    return name


def _write_wheel(wheel_directory, meta, entries):
    """A wheel of `entries` ((archive name, bytes) pairs) and its dist-info,
    RECORD listing each file's hash and size."""
    dist_info = _dist_info(meta)
    entries = list(entries) + [(f"{dist_info}/METADATA", _metadata_text(meta).encode("utf-8")),
                               (f"{dist_info}/WHEEL", _wheel_text().encode("utf-8"))]
    record = io.StringIO()
    rows = csv.writer(record, lineterminator="\n")
    rows.writerows([name, _record_hash(data), len(data)] for name, data in entries)
    rows.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode("utf-8")))
    stamp = _zip_time()

    def write(stream):
        with zipfile.ZipFile(stream, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
            for name, data in entries:
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.external_attr = (0o100000 | _FILE_MODE) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)

    name = f"{_distribution(meta)}-{meta['version']}-{_WHEEL_TAG}.whl"
    return _write_atomically(os.fspath(wheel_directory), name, write)


def _package_entries():
    return [(path, _read(os.path.join(_ROOT, path))) for path in _tree_files(_PACKAGE)]


def _write_metadata_folder(metadata_directory, meta):
    folder = os.path.join(os.fspath(metadata_directory), _dist_info(meta))
    os.makedirs(folder, exist_ok=True)
    for name, text in (("METADATA", _metadata_text(meta)), ("WHEEL", _wheel_text())):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as stream:
            stream.write(text)
    return _dist_info(meta)


# --- The hooks pip calls -------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata_folder(metadata_directory, project_metadata())


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_metadata_folder(metadata_directory, project_metadata())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, project_metadata(), _package_entries())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose one file puts this source tree on sys.path, so that edits
    to qova_lod/ take effect without a reinstall."""
    meta = project_metadata()
    _tree_files(_PACKAGE)  # a tree without the package is refused here, not at import
    path_file = (f"__editable__.{_distribution(meta)}-{meta['version']}.pth", (_ROOT + "\n").encode("utf-8"))
    return _write_wheel(wheel_directory, meta, [path_file])


def build_sdist(sdist_directory, config_settings=None):
    meta = project_metadata()
    base = f"{_distribution(meta)}-{meta['version']}"
    files = ["pyproject.toml"] + _tree_files(_BACKEND_FOLDER) + _tree_files(_PACKAGE)
    entries = [(path, _read(os.path.join(_ROOT, path))) for path in files]
    entries.append(("PKG-INFO", _metadata_text(meta).encode("utf-8")))
    stamp = _source_date()

    def write(stream):
        with tarfile.open(fileobj=stream, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
            for path, data in entries:
                info = tarfile.TarInfo(f"{base}/{path}")
                info.size, info.mode, info.mtime = len(data), _FILE_MODE, stamp
                archive.addfile(info, io.BytesIO(data))

    return _write_atomically(os.fspath(sdist_directory), f"{base}.tar.gz", write)
