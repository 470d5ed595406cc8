"""Model files through qova-lod-mesh: one file, or every model of a folder.

    from qova_lod import lod_file, lod_folder
    report = lod_file("hero.glb", "hero_lods.glb", lods=[0.5, 0.25])
    report = lod_folder("assets/characters", "build/lods", ratio=0.25, jobs=8)
    report = lod_folder("assets/characters", "build/lods", cache="/shared/lod-cache")
    merged = merge_reports(["shard1.json", "shard2.json"])  # runs with shard=(1, 2), (2, 2)

Each call runs the tool as a child process with the options given (each
keyword mapped to its option, every value its own argument, no shell), has it
write its report to a temporary file, and returns that report as a RunReport.
A run that fails raises LodToolError with the tool's line, its exit status and
the report when it wrote one.
"""

import json
import math
import numbers
import os
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple

from ._client import LodArgumentError, LodError, LodTimeoutError, PathLike, find_filter

TOOL_NAME = "qova-lod-mesh"
TOOL_ENVIRONMENT = "QOVA_LOD_MESH"
_LINE_PREFIX = TOOL_NAME + ": "


class LodToolError(LodError):
    """qova-lod-mesh failed.

    line: the tool's last line on standard error (without its name), status:
    its exit status, report: the RunReport it wrote, or None.
    """

    def __init__(self, message: str, line: Optional[str] = None, status: Optional[int] = None,
                 report: Optional["RunReport"] = None) -> None:
        super().__init__(message)
        self.line = line
        self.status = status
        self.report = report


# --- The report ---------------------------------------------------------------


@dataclass(frozen=True)
class LevelReport:
    ratio: float
    triangles: int
    vertices: int
    error: float
    reached: bool


@dataclass(frozen=True)
class MeshReport:
    name: str
    triangles: int
    vertices: int
    duplicates_dropped: int
    kept_as_is: Optional[str]
    levels: Tuple[LevelReport, ...]


@dataclass(frozen=True)
class FileReport:
    path: str
    output: Optional[str]
    status: str
    line: Optional[str]
    seconds: float
    meshes: Tuple[MeshReport, ...]
    cache: str = "off"  # with --cache: "hit" or "miss"


@dataclass(frozen=True)
class Totals:
    files: int
    written: int
    failed: int
    skipped: int
    stopped: int
    failed_files: Tuple[str, ...]
    meshes: int
    triangles: int
    triangles_by_level: Tuple[int, ...]
    seconds: float


@dataclass(frozen=True)
class RunReport:
    input: str
    output: str
    files: Tuple[FileReport, ...]
    totals: Totals
    raw: Dict[str, Any] = field(compare=False, repr=False)

    def file(self, path: str) -> FileReport:
        """The record of the file at `path` (relative to INPUT_DIR in a folder run)."""
        for record in self.files:
            if record.path == path:
                return record
        raise KeyError(path)


_TYPES = {int: "a whole number", float: "a number", str: "a string", bool: "true or false", list: "a list"}


def _field(entry, name, kind, nullable=False):
    if not isinstance(entry, dict) or name not in entry:
        raise LodError(f"the tool's report has no '{name}' where one was expected")
    value = entry[name]
    if value is None and nullable:
        return None
    ok = isinstance(value, kind) and not (kind in (int, float) and isinstance(value, bool))
    if kind is float and isinstance(value, int) and not isinstance(value, bool):
        ok, value = True, float(value)
    if not ok:
        raise LodError(f"the tool's report has '{name}' that is not {_TYPES[kind]}")
    return value


def _level(entry):
    return LevelReport(_field(entry, "ratio", float), _field(entry, "triangles", int),
                       _field(entry, "vertices", int), _field(entry, "error", float), _field(entry, "reached", bool))


def _mesh(entry):
    return MeshReport(_field(entry, "name", str), _field(entry, "triangles", int), _field(entry, "vertices", int),
                      _field(entry, "duplicates_dropped", int), _field(entry, "kept_as_is", str, True),
                      tuple(_level(level) for level in _field(entry, "levels", list)))


_CACHE_STATES = ("hit", "miss", "off")


def file_report(entry):
    """One file's record of a report, from its JSON object."""
    cache = _field(entry, "cache", str) if isinstance(entry, dict) and "cache" in entry else "off"
    if cache not in _CACHE_STATES:
        raise LodError(f"the tool's report has 'cache' that is not one of {', '.join(_CACHE_STATES)}")
    return FileReport(_field(entry, "path", str), _field(entry, "output", str, True), _field(entry, "status", str),
                      _field(entry, "line", str, True), _field(entry, "seconds", float),
                      tuple(_mesh(mesh) for mesh in _field(entry, "meshes", list)), cache)


def run_report(document):
    """A RunReport from the tool's report as parsed JSON."""
    if not isinstance(document, dict) or document.get("qova_lod_mesh_report") != 1:
        raise LodError("not a qova-lod-mesh report of version 1")
    totals = _field(document, "totals", dict)
    return RunReport(
        input=_field(document, "input", str),
        output=_field(document, "output", str),
        files=tuple(file_report(entry) for entry in _field(document, "files", list)),
        totals=Totals(_field(totals, "files", int), _field(totals, "written", int), _field(totals, "failed", int),
                      _field(totals, "skipped", int), _field(totals, "stopped", int),
                      tuple(_field(totals, "failed_files", list)), _field(totals, "meshes", int),
                      _field(totals, "triangles", int), tuple(_field(totals, "triangles_by_level", list)),
                      _field(totals, "seconds", float)),
        raw=document)


def _read_document(path):
    try:
        with open(path, "rb") as stream:
            return json.load(stream)
    except (OSError, ValueError) as error:
        raise LodError(f"cannot read the report {path}: {error}") from None


def read_report(path: PathLike) -> RunReport:
    """A RunReport from a report file; LodError when it is unreadable."""
    return run_report(_read_document(path))


def report_totals(files, seconds):
    """A report's "totals" for its file records (JSON objects), as the tool counts them."""
    counts = {status: sum(1 for f in files if f["status"] == status)
              for status in ("written", "failed", "skipped", "stopped")}
    meshes = triangles = 0
    after = []
    for record in files:
        if record["status"] != "written":
            continue
        for mesh in record["meshes"]:
            meshes += 1
            triangles += mesh["triangles"]
            levels = mesh["levels"]
            after += [0] * (len(levels) - len(after))
            for k in range(len(after)):
                # A mesh kept as it was (or with fewer levels) counts whole in each level.
                after[k] += levels[k]["triangles"] if k < len(levels) else mesh["triangles"]
    return {"files": len(files), **counts, "failed_files": [f["path"] for f in files if f["status"] == "failed"],
            "meshes": meshes, "triangles": triangles, "triangles_by_level": after, "seconds": seconds}


def write_report(path, document):
    """Writes a report's JSON to `path` atomically (a temporary beside it, renamed over it)."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".qova-lod-report-", dir=folder)
    try:
        with os.fdopen(handle, "w") as stream:
            json.dump(document, stream, indent=2)
            stream.write("\n")
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def _shard_of(document, path):
    shard = document.get("shard")
    parts = shard.split("/") if isinstance(shard, str) else []
    if len(parts) != 2 or not all(part.isdigit() for part in parts) or not 1 <= int(parts[0]) <= int(parts[1]):
        raise LodError(f"{path} is not the report of a --shard K/N run")
    return int(parts[0]), int(parts[1])


def merge_reports(paths: Iterable[PathLike], report: Optional[PathLike] = None) -> RunReport:
    """One folder run's report from the reports of its shards (--shard 1/N to
    N/N, one path each, in any order): their files in the folder run's path
    order, totals counted again, the longest shard's seconds. `report`: a path
    to write the merged report to, atomically. Returns the merged RunReport;
    LodError when a report is unreadable, not a shard's, or the set of shards
    is not whole."""
    paths = [os.fspath(path) for path in paths]
    if not paths:
        raise LodArgumentError("paths: give the report of every shard")
    documents: List[Tuple[int, Dict[str, Any]]] = []
    shards: Dict[int, PathLike] = {}
    for path in paths:
        document = _read_document(path)
        run_report(document)  # every field checked
        index, count = _shard_of(document, path)
        if index in shards:
            raise LodError(f"{path} and {shards[index]} are both shard {index}/{count}")
        shards[index] = path
        documents.append((count, document))
    counts = {count for count, _ in documents}
    if len(counts) != 1:
        raise LodError(f"the reports come from runs split {' and '.join(str(c) for c in sorted(counts))} ways")
    count = counts.pop()
    missing = [str(k) for k in range(1, count + 1) if k not in shards]
    if missing:
        raise LodError(f"no report of shard {', '.join(missing)} of {count}")
    files, seen = [], set()
    for _, document in documents:
        for record in document["files"]:
            if record["path"] in seen:
                raise LodError(f"{record['path']} is in two shards' reports")
            seen.add(record["path"])
            files.append(record)
    # The folder run's order: by path, folder by folder.
    files.sort(key=lambda record: record["path"].encode("utf-8", "surrogateescape").split(b"/"))
    first = documents[0][1]
    seconds = max(document["totals"]["seconds"] for _, document in documents)
    merged = {"qova_lod_mesh_report": 1, "input": first["input"], "output": first["output"], "files": files,
              "totals": report_totals(files, seconds)}
    if report is not None:
        write_report(report, merged)
    return run_report(merged)


# --- Options ------------------------------------------------------------------


def _real(name, value, lowest=None, highest=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise LodArgumentError(f"{name}: must be a finite number, not {value!r}")
    if (lowest is not None and value < lowest) or (highest is not None and value > highest):
        raise LodArgumentError(f"{name}: must be from {lowest} to {highest}, not {value!r}")
    return repr(float(value))


def _whole(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise LodArgumentError(f"{name}: must be a whole number of at least 1, not {value!r}")
    return str(int(value))


def _ratios(name, value):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise LodArgumentError(f"{name}: must be a list of numbers, not {type(value).__name__}")
    values = [_real(name, item) for item in value]
    if not values:
        raise LodArgumentError(f"{name}: must hold at least one number")
    return ",".join(values)


def _path(name, value):
    if not isinstance(value, (str, os.PathLike)):
        raise LodArgumentError(f"{name}: must be a path, not {type(value).__name__}")
    text = os.fspath(value)
    if not isinstance(text, str) or not text:
        raise LodArgumentError(f"{name}: must be a non-empty path")
    return text


def _shard(name, value):
    """(K, N) or "K/N", 1 <= K <= N."""
    if isinstance(value, str):
        parts = value.split("/")
        value = tuple(int(part) if part.isdigit() else None for part in parts)
    ok = isinstance(value, (tuple, list)) and len(value) == 2 and \
        all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in value) and 1 <= value[0] <= value[1]
    if not ok:
        raise LodArgumentError(f"{name}: must be (K, N) or 'K/N' with 1 <= K <= N, not {value!r}")
    return f"{int(value[0])}/{int(value[1])}"


def _text(name, value):
    if not isinstance(value, str) or not value or value.startswith("-"):
        raise LodArgumentError(f"{name}: must be an extension such as 'glb', not {value!r}")
    return value


# keyword: (option, how its value becomes the option's argument; None: a flag)
OPTIONS = {
    "ratio": ("--ratio", lambda n, v: _real(n, v)),
    "lods": ("--lods", _ratios),
    "split": ("--split", None),
    "screen_coverage": ("--screen-coverage", _ratios),
    "target_error": ("--target-error", lambda n, v: _real(n, v)),
    "lock_border": ("--lock-border", None),
    "regularize": ("--regularize", None),
    "drop_vanishing": ("--drop-vanishing", None),
    "exact": ("--exact", None),
    "normal_weight": ("--normal-weight", lambda n, v: _real(n, v)),
    "uv_weight": ("--uv-weight", lambda n, v: _real(n, v)),
    "preview": ("--preview", _path),
    "filter": ("--filter", _path),
    "timeout": ("--timeout", lambda n, v: _real(n, v)),
    "jobs": ("--jobs", _whole),
    "format": ("--format", _text),
    "memory_budget": ("--memory-budget", _whole),
    "file_timeout": ("--file-timeout", lambda n, v: _real(n, v)),
    "cache": ("--cache", _path),
    "shard": ("--shard", lambda n, v: _shard(n, v)),
}

# Options that only a folder run takes, and that a folder run does not pass
# on to the run of each file.
FOLDER_OPTIONS = ("jobs", "format", "memory_budget", "file_timeout", "shard")


def tool_arguments(options):
    """The tool's arguments for the keyword options, in a fixed order; unknown
    keywords and unusable values raise LodArgumentError."""
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise LodArgumentError(f"unknown option{'s' if len(unknown) > 1 else ''} {', '.join(unknown)} "
                               f"(known: {', '.join(OPTIONS)})")
    arguments = []
    for name, (option, convert) in OPTIONS.items():
        if name not in options or options[name] is None:
            continue
        value = options[name]
        if convert is None:
            if not isinstance(value, bool):
                raise LodArgumentError(f"{name}: must be True or False, not {value!r}")
            if value:
                arguments.append(option)
        else:
            arguments += [option, convert(name, value)]
    return arguments


# --- Running the tool ---------------------------------------------------------


def _is_executable_file(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_tool() -> Optional[str]:
    """$QOVA_LOD_MESH, then the tool beside the filter, then on PATH; None when there is none."""
    named = os.environ.get(TOOL_ENVIRONMENT)
    if named:
        return os.path.abspath(named) if _is_executable_file(named) else None
    beside = find_filter()
    if beside is not None:
        candidate = os.path.join(os.path.dirname(beside), TOOL_NAME)
        if _is_executable_file(candidate):
            return candidate
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:  # an empty entry would mean the current folder
            candidate = os.path.join(folder, TOOL_NAME)
            if _is_executable_file(candidate):
                return candidate
    return None


def tool_path(tool=None):
    """The tool to run: `tool` checked, or the one find_tool finds."""
    if tool is None:
        found = find_tool()
        if found is None:
            where = os.environ.get(TOOL_ENVIRONMENT)
            raise LodError(f"{TOOL_ENVIRONMENT}={where} is not an executable file" if where else
                           f"cannot find {TOOL_NAME} ({TOOL_ENVIRONMENT}, beside the filter, on PATH): "
                           "pass tool=PATH")
        return found
    path = _path("tool", tool)
    if not _is_executable_file(path):
        raise LodArgumentError(f"tool: {path} is not an executable file")
    return os.path.abspath(path)


def last_line(stderr):
    """The tool's last line on standard error, without its name."""
    lines = stderr.decode("utf-8", "replace").strip().splitlines()
    line = lines[-1] if lines else ""
    return line[len(_LINE_PREFIX):] if line.startswith(_LINE_PREFIX) else line


# A run past its time is asked to end (its filters and staging go with it)
# and killed if it has not ended this many seconds later.
_END_GRACE_SECONDS = 5.0


def run_tool(tool, arguments, input, output, timeout=None):
    """Runs the tool on INPUT and OUTPUT with `arguments` and its report in a
    temporary file; returns (exit status, stderr bytes, the report's JSON or None).
    Raises LodTimeoutError when it ran past `timeout` seconds."""
    with tempfile.TemporaryDirectory(prefix="qova-lod-report-") as folder:
        report = os.path.join(folder, "report.json")
        errors = os.path.join(folder, "stderr")
        argv = [tool, *arguments, "--report", report, "--", input, output]
        try:
            with open(errors, "wb") as stderr:
                process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        except OSError as error:
            raise LodError(f"cannot run {tool}: {error}") from None
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.terminate()
            try:
                process.wait(timeout=_END_GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            raise LodTimeoutError(f"{TOOL_NAME} did not finish within {timeout} s and was ended") from None
        except BaseException:
            process.kill()
            process.wait()
            raise
        document = None
        try:
            with open(errors, "rb") as stream:
                stderr_bytes = stream.read()
            if os.path.exists(report):
                with open(report, "rb") as stream:
                    document = json.load(stream)
        except (OSError, ValueError) as error:
            raise LodError(f"cannot read the tool's report or lines: {error}") from None
        return status, stderr_bytes, document


def _run(input, output, options, tool, timeout):
    arguments = tool_arguments(options)
    status, stderr, document = run_tool(tool_path(tool), arguments, _path("input", input), _path("output", output),
                                        timeout=timeout)
    report = run_report(document) if document is not None else None
    if status != 0:
        line = last_line(stderr)
        raise LodToolError(f"{TOOL_NAME} failed (exit status {status}): {line}", line=line, status=status,
                           report=report)
    if report is None:
        raise LodError(f"{TOOL_NAME} succeeded but wrote no report")
    return report


def lod_file(input: PathLike, output: PathLike, *, tool: Optional[PathLike] = None,
             run_timeout: Optional[float] = None, **options: Any) -> RunReport:
    """LODs of one model file: INPUT to OUTPUT, options as on the tool's command
    line (ratio=0.25, lods=[0.5, 0.25], split=True, target_error=0.01, ...).

    run_timeout: seconds the whole run may take (None: no limit). Returns the
    run's RunReport; raises LodToolError when the tool fails."""
    for name in FOLDER_OPTIONS:
        if name in options and name != "jobs":
            raise LodArgumentError(f"{name}: is for folder runs (lod_folder)")
    return _run(input, output, options, tool, run_timeout)


def lod_folder(input_dir: PathLike, output_dir: PathLike, *, tool: Optional[PathLike] = None,
               run_timeout: Optional[float] = None, **options: Any) -> RunReport:
    """LODs of every model file under INPUT_DIR, to the same paths under
    OUTPUT_DIR, options as on the tool's command line (format="glb", jobs=8, ...).

    Returns the run's RunReport; raises LodToolError when any file failed (its
    report then on the error) or the run was refused."""
    if "preview" in options:
        raise LodArgumentError("preview: draws one model: it is not for folder runs")
    return _run(input_dir, output_dir, options, tool, run_timeout)
