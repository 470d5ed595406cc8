"""Folder runs on a real Dask scheduler and workers, all on 127.0.0.1 only:
the same outputs and report as the tool's own folder run, also when a worker
is killed in the middle of a task."""

import contextlib
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

import qova_lod  # noqa: E402
from qova_lod import distributed as qova_distributed  # noqa: E402
from model_files import assert_same_trees, without_times, write_asset_tree, write_obj  # noqa: E402

HOST = "127.0.0.1"
CLIENT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Every process here ends by itself past this, should a test's teardown not run.
PROCESS_LIFETIME = 90
START_SECONDS = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def slow_tool(folder, tool, marker, seconds):
    """A qova-lod-mesh that leaves a line in `marker` and waits before each
    run: the test sees a worker's task under way, and tasks last long enough."""
    path = os.path.join(folder, os.path.basename(marker) + ".qova-lod-mesh")
    with open(path, "w") as stream:
        stream.write(f"#!/bin/sh\necho started >> '{marker}'\nsleep {seconds}\nexec '{tool}' \"$@\"\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class Cluster:
    """A dask-scheduler and dask-worker processes, each in its own session so
    that a kill takes the worker's running tools with it."""

    def __init__(self, folder):
        self.folder = folder
        self.address = f"tcp://{HOST}:{free_port()}"
        self.processes = {}
        self.environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
            filter(None, [CLIENT_DIR, os.environ.get("PYTHONPATH")])))

    def _start(self, name, arguments, environment):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        self.processes[name] = subprocess.Popen(
            ["timeout", str(PROCESS_LIFETIME), sys.executable, "-m", *arguments], stdin=subprocess.DEVNULL,
            stdout=log, stderr=subprocess.STDOUT, env=environment, start_new_session=True, cwd=self.folder)
        log.close()

    def start_scheduler(self):
        port = self.address.rsplit(":", 1)[1]
        self._start("scheduler", ["distributed.cli.dask_scheduler", "--host", HOST, "--port", port,
                                  "--no-dashboard", "--idle-timeout", str(PROCESS_LIFETIME)], self.environment)

    def start_worker(self, name, tool):
        local = os.path.join(self.folder, name)
        os.makedirs(local)
        self._start(name, ["distributed.cli.dask_worker", self.address, "--host", HOST, "--no-dashboard",
                           "--no-nanny", "--nthreads", "1", "--name", name, "--local-directory", local,
                           "--death-timeout", "20"], dict(self.environment, QOVA_LOD_MESH=tool))

    def kill(self, name):
        process = self.processes.pop(name)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)

    def stop(self):
        for name in list(self.processes):
            self.kill(name)


@pytest.fixture
def cluster(tmp_path):
    made = Cluster(str(tmp_path))
    try:
        made.start_scheduler()
        yield made
    finally:
        made.stop()


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {seconds} s")
        time.sleep(0.05)


def local_run(tool, source, target, options):
    report = target + ".json"
    done = subprocess.run([tool, *options, "--report", report, source, target], capture_output=True, timeout=60)
    return done.returncode, json.loads(open(report).read())


def test_a_client_run_matches_a_local_folder_run(tmp_path, tool_path, cluster):
    source = str(tmp_path / "assets")
    write_asset_tree(source)
    for name in ("one", "two"):
        cluster.start_worker(name, tool_path)
    status, expected = local_run(tool_path, source, str(tmp_path / "local"), ["--lods", "0.5,0.25", "--split"])
    assert status == 1

    with distributed.Client(cluster.address, timeout=START_SECONDS) as client:
        client.wait_for_workers(2, timeout=START_SECONDS)
        with pytest.raises(qova_lod.LodToolError) as raised:
            qova_distributed.lod_folder(client, source, str(tmp_path / "dask"), lods=[0.5, 0.25], split=True,
                                        report=str(tmp_path / "dask.json"))
    merged = raised.value.report
    assert raised.value.line == "1 of 9 model files failed: props/broken.obj"
    assert without_times(merged.raw) == without_times(expected)
    assert without_times(json.loads((tmp_path / "dask.json").read_text())) == without_times(expected)
    # The failure line names the file where the caller has it, not the worker's copy.
    assert merged.file("props/broken.obj").line == next(
        f["line"] for f in expected["files"] if f["path"] == "props/broken.obj")
    assert_same_trees(str(tmp_path / "local"), str(tmp_path / "dask"))


def test_a_worker_killed_mid_run_costs_only_time(tmp_path, tool_path, cluster):
    source = str(tmp_path / "assets")
    os.makedirs(source)
    for k in range(16):
        write_obj(os.path.join(source, f"prop_{k:02d}.obj"), columns=6 + k % 5, rows=6)
    status, expected = local_run(tool_path, source, str(tmp_path / "local"), ["--ratio", "0.4"])
    assert status == 0

    doomed_marker = str(tmp_path / "doomed.started")
    cluster.start_worker("doomed", slow_tool(str(tmp_path), tool_path, doomed_marker, 0.4))
    cluster.start_worker("kept", slow_tool(str(tmp_path), tool_path, str(tmp_path / "kept.started"), 0.1))
    with distributed.Client(cluster.address, timeout=START_SECONDS) as client:
        client.wait_for_workers(2, timeout=START_SECONDS)
    run = subprocess.Popen(
        [sys.executable, "-m", "qova_lod.distributed", "--scheduler", cluster.address, "--ratio", "0.4",
         "--report", str(tmp_path / "dask.json"), "--tool", tool_path, source, str(tmp_path / "dask")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cluster.environment)
    try:
        # Killed while its first task's tool runs.
        wait_for(lambda: os.path.exists(doomed_marker) or run.poll() is not None, 20, "a task on the doomed worker")
        assert run.poll() is None, run.communicate()[1].decode()
        cluster.kill("doomed")
        out, err = run.communicate(timeout=45)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 0, err.decode()
    merged = json.loads((tmp_path / "dask.json").read_text())
    assert without_times(merged) == without_times(expected)
    written = [f["path"] for f in merged["files"] if f["status"] == "written"]
    assert written == [f"prop_{k:02d}.obj" for k in range(16)]  # each once, in path order
    assert_same_trees(str(tmp_path / "local"), str(tmp_path / "dask"))  # no staging left, nothing half-written
    assert b"total: 16 of 16 model files written" in out
    starts = [len(open(str(tmp_path / f"{name}.started")).readlines()) for name in ("doomed", "kept")]
    assert sum(starts) > 16  # the task the kill cut short ran again on the other worker


def test_a_workers_run_keeps_and_reuses_files_in_the_cache_it_is_named(tmp_path, tool_path):
    # What a task runs on its worker, called here: the same function, no cluster needed.
    source = tmp_path / "assets"
    write_asset_tree(str(source), models=1)
    files = qova_distributed.side_files(str(source), "props/sheet.gltf")
    arguments = ["--ratio", "0.25", "--cache", str(tmp_path / "cache")]
    first, second = (qova_distributed.run_model("props/sheet.gltf", "props/sheet.gltf", files, arguments,
                                                tool=tool_path) for _ in range(2))
    assert (first["record"]["status"], first["record"]["cache"]) == ("written", "miss")
    assert (second["record"]["status"], second["record"]["cache"]) == ("written", "hit")
    assert second["outputs"] == first["outputs"] and "props/sheet.bin" in first["outputs"]
    assert second["record"]["meshes"] == first["record"]["meshes"]
    with pytest.raises(qova_lod.LodArgumentError, match="cache: must be an absolute path"):
        qova_distributed.lod_folder(None, str(source), str(tmp_path / "out"), cache="relative/cache")
    with pytest.raises(qova_lod.LodArgumentError, match="shard"):
        qova_distributed.lod_folder(None, str(source), str(tmp_path / "out"), shard=(1, 2))
