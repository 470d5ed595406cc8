"""lod_file and lod_folder: the mesh tool run on model files, its report as objects."""

import json
import os
import subprocess

import pytest

import qova_lod
from qova_lod import files as qova_files
from qova_lod.distributed import list_folder
from model_files import assert_same_trees, without_times, write_asset_tree, write_gltf, write_obj


@pytest.mark.parametrize("writer, name", [(write_obj, "hero.obj"), (write_gltf, "hero.gltf")])
def test_lod_file_writes_a_chain_and_returns_its_report(tmp_path, tool_path, writer, name):
    source = tmp_path / name
    writer(str(source))
    output = tmp_path / "out" / ("lods_" + name)
    output.parent.mkdir()
    report = qova_lod.lod_file(source, output, lods=[0.5, 0.25], lock_border=False)

    assert isinstance(report, qova_lod.RunReport)
    record = report.files[0]
    assert (record.path, record.output, record.status, record.line) == (str(source), str(output), "written", None)
    mesh, = record.meshes
    assert [level.ratio for level in mesh.levels] == [0.5, 0.25]
    assert mesh.triangles > mesh.levels[0].triangles > mesh.levels[1].triangles > 0
    assert all(level.reached for level in mesh.levels)
    assert report.totals.triangles_by_level == tuple(level.triangles for level in mesh.levels)
    assert report.raw["files"][0]["meshes"][0]["name"] == mesh.name
    if name.endswith(".gltf"):
        document = json.loads(output.read_text())
        assert "MSFT_lod" in document["extensionsUsed"]
        assert len(document["nodes"]) == 3  # the original and one node per level
    else:
        text = output.read_text()
        assert "_LOD0" in text and "_LOD2" in text


def test_lod_file_failure_carries_the_tools_line_status_and_report(tmp_path, tool_path):
    source = tmp_path / "broken.obj"
    write_obj(str(source), material=False, broken=True)
    with pytest.raises(qova_lod.LodToolError) as raised:
        qova_lod.lod_file(source, tmp_path / "out.obj", ratio=0.25)
    error = raised.value
    assert isinstance(error, qova_lod.LodError)
    assert error.status == 1
    assert "vertex index out of range" in error.line and str(source) in error.line
    assert not error.line.startswith("qova-lod-mesh:")
    assert error.report.files[0].status == "failed" and error.report.files[0].line == error.line
    assert error.line in str(error)
    assert not (tmp_path / "out.obj").exists()


def test_paths_and_values_reach_the_tool_as_they_are(tmp_path, tool_path):
    # Passed as separate arguments, not through a shell: nothing in a name runs.
    source = tmp_path / "-hero $(touch pwned); x.obj"
    write_obj(str(source))
    output = tmp_path / "-out `touch pwned2`.obj"
    report = qova_lod.lod_file(source, output, ratio=0.5)
    assert report.files[0].status == "written" and output.exists()
    assert not (tmp_path / "pwned").exists() and not (tmp_path / "pwned2").exists()
    assert not os.path.exists("pwned")


@pytest.mark.parametrize("options, arguments", [
    ({"ratio": 0.25}, ["--ratio", "0.25"]),
    ({"lods": [0.5, 0.25], "split": True, "screen_coverage": (0.4, 0.2, 0)},
     ["--lods", "0.5,0.25", "--split", "--screen-coverage", "0.4,0.2,0.0"]),
    ({"split": False, "lock_border": True, "regularize": False}, ["--lock-border"]),
    ({"drop_vanishing": True, "regularize": True, "exact": True}, ["--regularize", "--drop-vanishing", "--exact"]),
    ({"target_error": 0.01, "normal_weight": 0, "uv_weight": 2.5}, ["--target-error", "0.01", "--normal-weight",
                                                                     "0.0", "--uv-weight", "2.5"]),
    ({"jobs": 8, "format": "glb", "memory_budget": 512, "file_timeout": 30, "timeout": 5},
     ["--timeout", "5.0", "--jobs", "8", "--format", "glb", "--memory-budget", "512", "--file-timeout", "30.0"]),
    ({"preview": "a b.png", "filter": "/opt/f", "ratio": None}, ["--preview", "a b.png", "--filter", "/opt/f"]),
])
def test_each_keyword_maps_to_its_option(options, arguments):
    assert qova_files.tool_arguments(options) == arguments


@pytest.mark.parametrize("options, named", [
    ({"ration": 0.5}, "unknown option ration"),
    ({"ratio": "0.5"}, "ratio"),
    ({"ratio": float("nan")}, "ratio"),
    ({"split": 1}, "split"),
    ({"lods": "0.5,0.25"}, "lods"),
    ({"lods": []}, "lods"),
    ({"jobs": 0}, "jobs"),
    ({"jobs": 2.5}, "jobs"),
    ({"format": "--report=x"}, "format"),
])
def test_unusable_keywords_are_refused_before_the_tool_runs(tmp_path, options, named):
    with pytest.raises(qova_lod.LodArgumentError, match=named):
        qova_lod.lod_file(tmp_path / "missing.obj", tmp_path / "out.obj", tool="/nonexistent", **options)


def test_the_tool_is_found_from_the_environment_or_refused(tmp_path, monkeypatch, tool_path):
    monkeypatch.setenv("QOVA_LOD_MESH", str(tmp_path / "no-such-tool"))
    with pytest.raises(qova_lod.LodError, match="QOVA_LOD_MESH"):
        qova_lod.lod_file(tmp_path / "a.obj", tmp_path / "b.obj")
    source = tmp_path / "a.obj"
    write_obj(str(source))
    # tool= wins over the environment.
    assert qova_lod.lod_file(source, tmp_path / "b.obj", tool=tool_path).files[0].status == "written"
    monkeypatch.setenv("QOVA_LOD_MESH", tool_path)
    assert qova_lod.find_tool() == os.path.abspath(tool_path)


def test_lod_folder_is_the_tools_folder_run(tmp_path, tool_path):
    source = tmp_path / "assets"
    write_asset_tree(str(source))
    expected_report = tmp_path / "expected.json"
    done = subprocess.run([tool_path, "--lods", "0.5,0.25", "--jobs", "2", "--report", str(expected_report),
                           str(source), str(tmp_path / "expected")], capture_output=True)
    assert done.returncode == 1, done.stderr  # props/broken.obj fails

    with pytest.raises(qova_lod.LodToolError) as raised:
        qova_lod.lod_folder(source, tmp_path / "actual", lods=[0.5, 0.25], jobs=2)
    report = raised.value.report
    assert raised.value.line == "1 of 9 model files failed: props/broken.obj"
    assert report.totals.failed_files == ("props/broken.obj",)
    assert report.file("props/sheet.gltf").status == "written"
    assert report.file("notes.txt").status == "skipped"
    assert without_times(report.raw) == without_times(json.loads(expected_report.read_text()))
    assert_same_trees(tmp_path / "expected", tmp_path / "actual")


def test_the_listing_is_the_folder_runs_own(tmp_path, tool_path):
    source = tmp_path / "assets"
    write_asset_tree(str(source))
    (source / "props" / "sheet.glb").write_bytes(b"glTF")  # --format gltf sends it where sheet.gltf goes
    listed = list_folder(tool_path, str(source), str(tmp_path / "out"), format="gltf")
    assert not (tmp_path / "out").exists()  # listing runs nothing and makes nothing
    subprocess.run([tool_path, "--format", "gltf", "--report", str(tmp_path / "run.json"), str(source),
                    str(tmp_path / "out")], capture_output=True)
    run = json.loads((tmp_path / "run.json").read_text())["files"]
    assert [entry["path"] for entry in listed] == [entry["path"] for entry in run]
    for entry, ran in zip(listed, run):
        assert entry["output"] == ran["output"], entry["path"]
        if entry["status"] == "listed":
            assert ran["status"] in ("written", "failed"), entry["path"]
        else:  # decided before any work: the same status and line
            assert (entry["status"], entry["line"]) == (ran["status"], ran["line"]), entry["path"]
    statuses = {entry["path"]: entry["status"] for entry in listed}
    assert statuses["props/settings.xml"] == statuses["props/sheet.bin"] == "skipped"
    # The first in path order keeps the output both are bound for.
    assert (statuses["props/sheet.glb"], statuses["props/sheet.gltf"]) == ("listed", "failed")
    assert statuses["hero_00.obj"] == "listed"
    refused = subprocess.run([tool_path, "--list", str(source / "hero_00.obj"), str(tmp_path / "x.obj")],
                             capture_output=True)
    assert refused.returncode == 1 and b"--list is for folder runs" in refused.stderr


def _folder_report(source, output, **options):
    """lod_folder's report, also when a file failed (the tree's broken.obj does)."""
    try:
        return qova_lod.lod_folder(source, output, **options)
    except qova_lod.LodToolError as error:
        assert error.report is not None, error
        assert error.report.totals.failed_files == ("props/broken.obj",)
        return error.report


def test_the_cache_keyword_reuses_finished_files(tmp_path, tool_path):
    source, cache = tmp_path / "assets", tmp_path / "cache"
    write_asset_tree(str(source), models=2)
    cold = _folder_report(source, tmp_path / "cold", cache=cache, ratio=0.25, jobs=2)
    warm = _folder_report(source, tmp_path / "warm", cache=cache, ratio=0.25, jobs=2)
    models = [record.path for record in cold.files if record.status != "skipped"]
    assert {record.cache for record in cold.files if record.path in models} == {"miss"}
    assert {r.path: r.cache for r in warm.files if r.status == "written"} == \
        {r.path: "hit" for r in cold.files if r.status == "written"}
    assert warm.file("props/broken.obj").cache == "miss"  # a failure is never stored
    assert warm.file("notes.txt").cache == "off"
    assert_same_trees(tmp_path / "cold", tmp_path / "warm")
    one = qova_lod.lod_file(source / "hero_00.obj", tmp_path / "hero_00.obj", cache=cache, ratio=0.25)
    assert one.files[0].cache == "hit"
    assert (tmp_path / "hero_00.obj").read_bytes() == (tmp_path / "cold" / "hero_00.obj").read_bytes()


def test_shard_reports_merge_into_the_folder_runs(tmp_path, tool_path):
    source = tmp_path / "assets"
    write_asset_tree(str(source))
    whole = _folder_report(source, tmp_path / "whole", jobs=2)
    paths = []
    for k in (3, 1, 2):  # any order
        report = _folder_report(source, tmp_path / "sharded", jobs=2, shard=(k, 3) if k != 2 else f"{k}/3")
        assert report.raw["shard"] == f"{k}/3"
        path = tmp_path / f"shard{k}.json"
        path.write_text(json.dumps(report.raw))
        paths.append(path)
    merged_path = tmp_path / "merged.json"
    merged = qova_lod.merge_reports(paths, report=merged_path)
    assert without_times(merged.raw) == without_times(whole.raw)
    assert json.loads(merged_path.read_text()) == merged.raw
    assert "shard" not in merged.raw
    assert_same_trees(tmp_path / "whole", tmp_path / "sharded")

    with pytest.raises(qova_lod.LodError, match="no report of shard 2 of 3"):
        qova_lod.merge_reports([paths[0], paths[1]])
    with pytest.raises(qova_lod.LodError, match="are both shard"):
        qova_lod.merge_reports(paths + [paths[0]])
    plain = tmp_path / "plain.json"
    plain.write_text(json.dumps(whole.raw))
    with pytest.raises(qova_lod.LodError, match="is not the report of a --shard K/N run"):
        qova_lod.merge_reports(paths + [plain])
    with pytest.raises(qova_lod.LodArgumentError, match="shard"):
        qova_lod.lod_folder(source, tmp_path / "x", shard=(4, 3))
    with pytest.raises(qova_lod.LodArgumentError, match="shard"):
        qova_lod.lod_file(source / "hero_00.obj", tmp_path / "x.obj", shard=(1, 2))


def write_body_and_pole(path):
    """A 10 x 10 grid and a thin six-triangle pole beside it, which the
    simplifier would leave no triangle of at 25%."""
    lines = ["o body"]
    lines += [f"v {i / 10} {j / 10} 0" for j in range(11) for i in range(11)]
    for j in range(10):
        for i in range(10):
            a = j * 11 + i + 1
            lines += [f"f {a} {a + 1} {a + 12}", f"f {a} {a + 12} {a + 11}"]
    lines.append("o pole")
    lines += [f"v {x} {y} {z}" for y in (0, 5) for x, z in ((3, 0), (3.1, 0), (3.05, 0.08))]
    base = 122
    for k in range(3):
        a, b = base + k, base + (k + 1) % 3
        lines += [f"f {a} {b} {b + 3}", f"f {a} {b + 3} {a + 3}"]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("drop, last_level", [(False, 2), (True, 0)])
def test_a_part_that_would_vanish_keeps_its_level_or_is_dropped(tmp_path, tool_path, drop, last_level):
    source = tmp_path / "pole.obj"
    write_body_and_pole(source)
    output = tmp_path / "lods.obj"
    report = qova_lod.lod_file(source, output, lods=[0.5, 0.25], drop_vanishing=drop)
    assert report.files[0].status == "written"
    pole, = [mesh for mesh in report.files[0].meshes if mesh.name == "pole"]
    assert [level.triangles for level in pole.levels] == [2, last_level]
    assert ("pole_LOD2" in output.read_text()) is not drop
