"""Folder runs on a Dask cluster: one task per model file.

    python3 -m qova_lod.distributed --scheduler tcp://HOST:PORT --ratio 0.25 INPUT_DIR OUTPUT_DIR

    from distributed import Client
    from qova_lod import distributed as qd
    report = qd.lod_folder(Client("tcp://HOST:PORT"), "assets/characters", "build/lods", ratio=0.25)

The caller lists INPUT_DIR with the local tool (`qova-lod-mesh --list`, the
folder run's own listing), so which files are models, where each goes and
why the rest are skipped are the tool's decisions. Each task carries its
model's bytes and every file under the model's folder (all a model may read:
the tool holds each model's reads to its folder), so workers need no shared
folder. A worker writes them into a private temporary folder, runs its own
qova-lod-mesh on the one file, and hands back the output files' bytes and the
file's record. The caller writes each file's outputs into a staging folder
inside OUTPUT_DIR and moves them into place only when all are there (the
model file last, what they replaced put back if a move fails), so nothing is
half-written, and a file is placed once however often its task ran.

With cache=DIR (--cache), each worker's run keeps and reuses finished files
in DIR on its own machine: an absolute path, a folder all workers share or
each its own. The key is made from the bytes the worker's run reads, so it is
the same wherever the task lands; the caller checks nothing itself.

Workers need this package importable and qova-lod-mesh with its filter
($QOVA_LOD_MESH, beside the filter or on PATH, or worker_tool=).
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import uuid
from typing import Any, Optional, Sequence

from ._client import LodArgumentError, LodError, LodTimeoutError, PathLike
from .files import (
    FOLDER_OPTIONS,
    LodToolError,
    RunReport,
    last_line,
    report_totals,
    run_report,
    run_tool,
    tool_arguments,
    tool_path,
    write_report,
)

# Tasks in flight at once per worker thread: enough to keep every worker busy
# while the caller places results, few enough that the caller does not hold
# the whole tree's bytes at once.
_TASKS_PER_THREAD = 2
_MIN_IN_FLIGHT = 4


# --- Paths --------------------------------------------------------------------


def _relative_parts(relative):
    """The parts of a relative path that stays where it is put; LodError otherwise."""
    if not isinstance(relative, str) or not relative or os.path.isabs(relative) or "\0" in relative:
        raise LodError(f"not a relative path inside the folder: {relative!r}")
    parts = relative.split("/")
    if any(part in ("", ".", "..") for part in parts):
        raise LodError(f"not a relative path inside the folder: {relative!r}")
    return parts


def _within(folder, path):
    folder = os.path.realpath(folder)
    return os.path.commonpath([folder, os.path.realpath(path)]) == folder


def check_folders(input_dir, output_dir):
    """The folder run's own refusals of the two folders, with its lines."""
    if not os.path.isdir(input_dir):
        raise LodArgumentError(f"INPUT_DIR {input_dir} is not a folder")
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        raise LodArgumentError(f"OUTPUT_DIR {output_dir} is not a folder: a folder run writes into a folder")
    real_input, real_output = os.path.realpath(input_dir), os.path.realpath(output_dir)
    if real_input == real_output:
        raise LodArgumentError(f"OUTPUT_DIR {output_dir} is INPUT_DIR: write the LODs to another folder")
    if _within(real_input, real_output):
        raise LodArgumentError(f"OUTPUT_DIR {output_dir} is inside INPUT_DIR: write the LODs to a folder outside it")
    if _within(real_output, real_input):
        raise LodArgumentError(f"INPUT_DIR {input_dir} is inside OUTPUT_DIR: write the LODs to a folder outside it")


# --- The listing --------------------------------------------------------------


def list_folder(tool, input_dir, output_dir, format=None):
    """The folder run's records before any work, in its path order: models
    with status "listed", the rest "skipped" or "failed" with the line why."""
    arguments = ["--list"] + (["--format", format] if format else [])
    status, stderr, document = run_tool(tool, arguments, input_dir, output_dir)
    if status != 0 or document is None:
        line = last_line(stderr)
        raise LodToolError(f"cannot list {input_dir}: {line}", line=line, status=status)
    return [dict(entry) for entry in run_report(document).raw["files"]]


def side_files(input_dir, relative):
    """{path under INPUT_DIR: bytes} of every file under the model's folder,
    the model included: what its run may read. Links are read through when
    they stay inside that folder (as the tool's reads are), left out otherwise."""
    parts = _relative_parts(relative)
    folder = os.path.join(input_dir, *parts[:-1])
    files = {}
    for root, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if not _within(folder, path) or not os.path.isfile(path):
                continue
            under_input = os.path.relpath(path, input_dir).replace(os.sep, "/")
            try:
                with open(path, "rb") as stream:
                    files[under_input] = stream.read()
            except OSError:
                continue  # as the tool's own read would fail, its worker's line says so
    return files


# --- The task, on a worker ----------------------------------------------------


def _signal_text(number):
    try:
        return f"signal {number} (SIG{signal.Signals(number).name[3:]})"
    except ValueError:
        return f"signal {number}"


def run_model(relative, output_relative, files, arguments, tool=None, timeout=None, shown_input=None):
    """One model file through qova-lod-mesh in a private temporary folder.

    shown_input: INPUT_DIR as the caller knows it, put in the failure line in
    place of the temporary folder, as the local folder run's line names it.

    Returns {"record": the file's report record, "outputs": {path under
    OUTPUT_DIR: bytes}} (no outputs unless written). Deterministic, so a task
    run again after its worker was lost gives the same result."""
    _relative_parts(relative)
    _relative_parts(output_relative)
    started = time.monotonic()
    record = {"path": relative, "output": output_relative, "status": "failed", "line": None, "seconds": 0.0,
              "meshes": [], "cache": "miss" if "--cache" in arguments else "off"}
    outputs = {}
    with tempfile.TemporaryDirectory(prefix="qova-lod-task-") as root:
        input_root, output_root = os.path.join(root, "in"), os.path.join(root, "out")
        for path, data in files.items():
            target = os.path.join(input_root, *_relative_parts(path))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as stream:
                stream.write(data)
        output = os.path.join(output_root, *_relative_parts(output_relative))
        os.makedirs(os.path.dirname(output), exist_ok=True)
        try:
            status, stderr, document = run_tool(tool_path(tool), arguments, os.path.join(input_root, relative),
                                                output, timeout=timeout)
        except LodTimeoutError:
            record["line"] = f"did not finish within {timeout:g} s (--file-timeout) and was ended"
            status, document = None, None
        if status is not None and status < 0:
            record["line"] = "crashed: its worker was ended by " + _signal_text(-status)
        elif status is not None and status != 0:
            record["line"] = last_line(stderr) or f"its worker ended with status {status} and no message"
            if shown_input is not None:
                record["line"] = record["line"].replace(input_root, shown_input)
        elif status == 0:
            written = (document or {}).get("files") or [{}]
            if written[0].get("status") != "written":
                record["line"] = "its worker's record says it was not written"
            else:
                record["status"], record["meshes"] = "written", written[0].get("meshes", [])
                if written[0].get("cache") in ("hit", "miss"):
                    record["cache"] = written[0]["cache"]
                for folder, _, names in os.walk(output_root):
                    for name in names:
                        path = os.path.join(folder, name)
                        with open(path, "rb") as stream:
                            outputs[os.path.relpath(path, output_root).replace(os.sep, "/")] = stream.read()
    record["seconds"] = time.monotonic() - started
    return {"record": record, "outputs": outputs}


# --- Placing a file's outputs, on the caller ----------------------------------


class _Placer:
    """Writes each file's outputs under OUTPUT_DIR through a staging folder of
    its own there, and remembers what each model wrote, so that no two models
    (nor one model twice) replace each other's files."""

    def __init__(self, output_dir):
        self.output_dir = os.path.abspath(output_dir)
        self.real_output = os.path.realpath(self.output_dir)
        self.written = {}  # resolved target: the model that wrote it

    def _targets(self, model, outputs, model_output):
        targets = []
        for path in sorted(outputs, key=lambda p: p == model_output):  # the model file last
            target = os.path.join(self.output_dir, *_relative_parts(path))
            real = os.path.realpath(target)
            if not _within(self.real_output, real):
                raise LodError(f"cannot write {target}: it would leave OUTPUT_DIR")
            if os.path.isdir(real):
                raise LodError(f"cannot write {target}: it is a folder")
            other = self.written.get(real)
            if other is not None:
                raise LodError(f"cannot write {target}: another model of this run wrote it ({other})")
            targets.append((path, target, real))
        return targets

    def place(self, model, outputs, model_output):
        """Moves `outputs` into place, all or none; LodError says why none."""
        targets = self._targets(model, outputs, model_output)
        staging = tempfile.mkdtemp(prefix=".qova-lod-mesh-", dir=self.output_dir)
        try:
            staged = []
            for k, (path, target, real) in enumerate(targets):
                name = os.path.join(staging, str(k))
                with open(name, "wb") as stream:
                    stream.write(outputs[path])
                staged.append(name)
            moved = []  # (target, what it replaced, staged aside, or None)
            try:
                for k, (path, target, real) in enumerate(targets):
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    aside = None
                    if os.path.lexists(target):
                        aside = os.path.join(staging, f"{k}.replaced")
                        os.replace(target, aside)
                    moved.append((target, aside))
                    os.replace(staged[k], target)
            except OSError as error:
                for target, aside in reversed(moved):
                    try:
                        if aside is not None:
                            os.replace(aside, target)
                        elif os.path.lexists(target):
                            os.remove(target)
                    except OSError:
                        pass
                raise LodError(f"cannot move {target} into place: {error.strerror}") from None
        except OSError as error:
            raise LodError(f"cannot stage the outputs in {self.output_dir}: {error}") from None
        finally:
            shutil.rmtree(staging, ignore_errors=True)
        for path, target, real in targets:
            self.written[real] = model


# --- The run ------------------------------------------------------------------


def _split_options(options):
    if options.get("preview") is not None:
        raise LodArgumentError("preview: draws one model: it is not for folder runs")
    if options.get("shard") is not None:
        raise LodArgumentError("shard: a Dask run takes the whole folder; shards are for job arrays of folder runs")
    cache = options.get("cache")
    if cache is not None and not (isinstance(cache, (str, os.PathLike)) and os.path.isabs(os.fspath(cache))):
        raise LodArgumentError(f"cache: must be an absolute path, the folder each worker reaches there, not {cache!r}")
    if options.get("memory_budget") is not None:
        raise LodArgumentError("memory_budget: a Dask worker's memory is Dask's to bound (dask-worker --memory-limit)")
    per_file = {k: v for k, v in options.items() if k not in FOLDER_OPTIONS or k == "jobs"}
    arguments = tool_arguments(per_file)  # checks every keyword and value
    tool_arguments({k: v for k, v in options.items() if k in FOLDER_OPTIONS})
    return arguments, options.get("format"), options.get("file_timeout")


def lod_folder(client: Any, input_dir: PathLike, output_dir: PathLike, *, tool: Optional[PathLike] = None,
               worker_tool: Optional[PathLike] = None, retries: int = 3, report: Optional[PathLike] = None,
               **options: Any) -> RunReport:
    """A folder run of qova-lod-mesh on the Dask cluster behind `client`.

    Options as lod_folder's (ratio=, lods=, split=, format=, file_timeout=,
    jobs= the filters at once in each file's run, ...). tool: the local
    qova-lod-mesh that lists INPUT_DIR; worker_tool: the one each worker runs
    (default: found on the worker). retries: how often a task that raised is
    run again (a lost worker's tasks are rescheduled by Dask itself). report:
    a path for the merged report, written atomically.

    Returns the merged RunReport; raises LodToolError when any file failed
    (the report then on the error)."""
    from distributed import as_completed

    arguments, format, file_timeout = _split_options(options)
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise LodArgumentError(f"retries: must be a whole number of at least 0, not {retries!r}")
    input_dir, output_dir = os.fspath(input_dir), os.fspath(output_dir)
    check_folders(input_dir, output_dir)
    started = time.monotonic()
    files = list_folder(tool_path(tool), input_dir, output_dir, format)
    try:
        os.makedirs(output_dir, exist_ok=True)
    except OSError as error:
        raise LodError(f"cannot create OUTPUT_DIR {output_dir}: {error.strerror}") from None
    placer = _Placer(output_dir)
    if report is not None and os.path.isdir(report):
        raise LodArgumentError(f"report: {report} is a folder")

    models = [k for k, record in enumerate(files) if record["status"] == "listed"]
    threads = sum((client.nthreads() or {}).values()) or 1
    in_flight = max(_MIN_IN_FLIGHT, _TASKS_PER_THREAD * threads)
    run_id = uuid.uuid4().hex[:12]
    futures = {}
    queue = iter(models)

    def submit(k):
        record = files[k]
        future = client.submit(run_model, record["path"], record["output"],
                               side_files(input_dir, record["path"]), arguments, worker_tool, file_timeout,
                               os.path.realpath(input_dir),
                               key=f"qova-lod-mesh-{run_id}-{k}", retries=retries, pure=False)
        futures[future.key] = (future, k)
        return future

    done = as_completed([submit(k) for _, k in zip(range(in_flight), queue)])
    try:
        for future in done:
            _, k = futures.pop(future.key)
            record = files[k]
            try:
                result = future.result()
            except Exception as error:  # the task raised on every try
                record.update(status="failed", line=f"its task failed on the cluster: {error}")
            else:
                record.update(result["record"])
                if record["status"] == "written":
                    try:
                        placer.place(record["path"], result["outputs"], record["output"])
                    except LodError as error:
                        record.update(status="failed", line=str(error), meshes=[])
            future.release()
            following = next(queue, None)
            if following is not None:
                done.add(submit(following))
    finally:
        # Stopped (Ctrl-C, a lost scheduler): what is not placed is not written.
        if futures:
            client.cancel([future for future, _ in futures.values()])
        for record in files:
            if record["status"] == "listed":
                record.update(status="stopped", line="not started before the stop")

    seconds = time.monotonic() - started
    document = {"qova_lod_mesh_report": 1, "input": input_dir, "output": output_dir, "files": files,
                "totals": report_totals(files, seconds)}
    if report is not None:
        write_report(report, document)
    merged = run_report(document)
    failed = merged.totals.failed_files
    if failed:
        line = f"{len(failed)} of {merged.totals.files - merged.totals.skipped} model files failed: " + \
            ", ".join(failed)
        raise LodToolError(line, line=line, status=1, report=merged)
    return merged


# --- The command line ---------------------------------------------------------


def _ratio_list(text):
    try:
        return [float(value) for value in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text}") from None


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m qova_lod.distributed",
                                     description="A qova-lod-mesh folder run on a Dask cluster.")
    parser.add_argument("--scheduler", required=True, help="the scheduler's address, tcp://HOST:PORT")
    parser.add_argument("--ratio", type=float)
    parser.add_argument("--lods", type=_ratio_list)
    parser.add_argument("--split", action="store_true", default=None)
    parser.add_argument("--screen-coverage", type=_ratio_list)
    parser.add_argument("--target-error", type=float)
    parser.add_argument("--lock-border", action="store_true", default=None)
    parser.add_argument("--regularize", action="store_true", default=None)
    parser.add_argument("--exact", action="store_true", default=None, help="keep each level's vertices as LOD0 has them")
    parser.add_argument("--drop-vanishing", action="store_true", default=None)
    parser.add_argument("--normal-weight", type=float)
    parser.add_argument("--uv-weight", type=float)
    parser.add_argument("--filter", help="the filter on the workers")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--jobs", type=int, help="filters at once in each file's run")
    parser.add_argument("--format")
    parser.add_argument("--file-timeout", type=float)
    parser.add_argument("--cache", help="the cache folder on the workers (an absolute path; shared or each its own)")
    parser.add_argument("--report", help="the merged report, JSON")
    parser.add_argument("--tool", help="the local qova-lod-mesh that lists INPUT_DIR")
    parser.add_argument("--worker-tool", help="qova-lod-mesh on the workers (default: found there)")
    parser.add_argument("--retries", type=int, default=3)
    parser.add_argument("--connect-timeout", type=float, default=30.0, help="seconds to reach the scheduler")
    parser.add_argument("input_dir", metavar="INPUT_DIR")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    options = {name: getattr(arguments, name) for name in
               ("ratio", "lods", "split", "screen_coverage", "target_error", "lock_border", "regularize",
                "exact", "drop_vanishing", "normal_weight", "uv_weight", "filter", "timeout", "jobs", "format", "file_timeout", "cache")}
    options = {name: value for name, value in options.items() if value is not None}
    from distributed import Client

    try:
        with Client(arguments.scheduler, timeout=arguments.connect_timeout) as client:
            merged = lod_folder(client, arguments.input_dir, arguments.output_dir, tool=arguments.tool,
                                worker_tool=arguments.worker_tool, retries=arguments.retries,
                                report=arguments.report, **options)
    except LodToolError as error:
        if error.report is not None:
            _print_summary(error.report)
        print(f"qova_lod.distributed: {error}", file=sys.stderr)
        return 1
    except (LodError, OSError) as error:
        print(f"qova_lod.distributed: {error}", file=sys.stderr)
        return 1
    _print_summary(merged)
    return 0


def _print_summary(report):
    for record in report.files:
        if record.status == "written":
            print(f"{record.path}: written to {record.output}, {record.seconds:.2f} s")
        else:
            print(f"{record.path}: {record.status}, {record.line}",
                  file=sys.stdout if record.status == "skipped" else sys.stderr)
    totals = report.totals
    rate = (totals.files - totals.skipped) / totals.seconds if totals.seconds > 0 else 0.0
    print(f"total: {totals.written} of {totals.files - totals.skipped} model files written, {totals.failed} failed, "
          f"{totals.skipped} other files skipped in {totals.seconds:.1f} s ({rate:.2f} files a second)")


if __name__ == "__main__":
    sys.exit(main())
