#!/usr/bin/env python3
"""The quality benchmark's tables from its runs and measurements.

usage: report.py OUT_DIR

Reads OUT_DIR/models.tsv (name, package, path, how converted), OUT_DIR/runs.tsv
(model, tool, ratio, wall seconds, exit status, output, last line of its log)
and OUT_DIR/measure/MODEL.json; writes OUT_DIR/quality.md and
OUT_DIR/quality.json and prints the markdown.
"""
import csv
import json
import os
import statistics
import sys

kOnTargetShare = 0.02
kShadingKeys = ("rest_normal_mean", "rest_normal_p95", "posed_normal_mean", "posed_normal_p95", "seam_gap")


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def cell(text):
    """Text for a markdown table cell: a '|' in a name would end the cell."""
    return str(text).replace("|", "\\|")


def figure(value, digits=5):
    return "-" if value is None else f"{value:.{digits}f}"


def degrees(value):
    """An angle figure; a level (or original) without normals has none to compare."""
    return "no normals" if value is None else f"{value:.2f}"


def collect(out):
    models = {row[0]: {"package": row[1], "path": row[2], "converted": row[3]}
              for row in read_tsv(os.path.join(out, "models.tsv"))}
    for name, model in models.items():
        path = os.path.join(out, "measure", f"{name}.json")
        try:
            with open(path) as f:
                model["measure"] = json.load(f)
        except (OSError, ValueError) as e:
            model["measure"] = {"error": f"no measurement ({e})"}
    rows = []
    for model, tool, ratio, wall, status, output, last in read_tsv(os.path.join(out, "runs.tsv")):
        measured = models[model]["measure"]
        row = {"model": model, "tool": tool, "ratio": float(ratio), "wall_s": float(wall),
               "exit_status": int(status)}
        original = measured.get("triangles")
        row["target"] = round(float(ratio) * original) if original else None
        if int(status) != 0:
            row["error"] = f"exit status {status}: {last}"
        elif "levels" not in measured:
            row["error"] = measured.get("error", "not measured")
        else:
            level = measured["levels"].get(output, {"error": "not measured"})
            if "error" in level:
                row["error"] = level["error"]
            else:
                row.update({k: level[k] for k in ("triangles", "rest_mean", "rest_max", "posed_mean",
                                                   "posed_max", "joints_lost")})
                row.update({k: level.get(k) for k in kShadingKeys})
        rows.append(row)
    return models, rows


def model_table(models):
    lines = ["| model | package | path | triangles | joints weighting | pose |", "|---|---|---|---:|---:|---|"]
    for name, m in models.items():
        measured = m["measure"]
        lines.append(f"| {cell(name)} | {cell(m['package'])} | `{cell(m['path'])}` ({cell(m['converted'])}) | "
                     f"{measured.get('triangles', '-')} | {measured.get('joints_weighting', '-')} | "
                     f"{cell(measured.get('pose', measured.get('error', '-')))} |")
    return lines


def run_table(rows):
    lines = ["| model | tool | ratio | triangles (target) | rest mean | rest max | posed mean | posed max | "
             "normal angle rest mean / p95 | posed mean / p95 | seam gap | joints lost | wall s |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        if "error" in r:
            lines.append(f"| {r['model']} | {r['tool']} | {r['ratio']} | failed: {cell(r['error'][:80])} "
                         f"| | | | | | | | | {r['wall_s']:.2f} |")
            continue
        lost = r["joints_lost"]
        lines.append(f"| {r['model']} | {r['tool']} | {r['ratio']} | {r['triangles']} ({r['target']}) | "
                     f"{figure(r['rest_mean'])} | {figure(r['rest_max'])} | {figure(r['posed_mean'])} | "
                     f"{figure(r['posed_max'])} | {angle_pair(r, 'rest')} | {angle_pair(r, 'posed')} | "
                     f"{figure(r.get('seam_gap'))} | {len(lost)} | {r['wall_s']:.2f} |")
    return lines


def angle_pair(row, pose):
    mean, p95 = row.get(f"{pose}_normal_mean"), row.get(f"{pose}_normal_p95")
    return degrees(None) if mean is None else f"{degrees(mean)} / {degrees(p95)}"


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summary(rows):
    groups = {}
    for r in rows:
        groups.setdefault((r["tool"], r["ratio"]), []).append(r)
    lines = ["| tool | ratio | models measured | median rest mean | worst rest max | median posed mean | "
             "worst posed max | median normal angle, rest mean | median normal angle, posed mean | "
             "joints lost (all models) | levels within 2% of target |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    table = []
    for (tool, ratio), group in sorted(groups.items(), key=lambda g: (g[0][0], -g[0][1])):
        ok = [r for r in group if "error" not in r]
        entry = {"tool": tool, "ratio": ratio, "models": len(ok), "failed": len(group) - len(ok)}
        if ok:
            entry.update({
                "median_rest_mean": statistics.median(r["rest_mean"] for r in ok),
                "worst_rest_max": max(r["rest_max"] for r in ok),
                "median_posed_mean": statistics.median(r["posed_mean"] for r in ok),
                "worst_posed_max": max(r["posed_max"] for r in ok),
                "median_rest_normal_mean": median_or_none(r.get("rest_normal_mean") for r in ok),
                "median_posed_normal_mean": median_or_none(r.get("posed_normal_mean") for r in ok),
                "joints_lost": sum(len(r["joints_lost"]) for r in ok),
                "on_target": sum(abs(r["triangles"] - r["target"]) <= kOnTargetShare * r["target"] for r in ok),
            })
        table.append(entry)
        measured = f"{entry['models']}" + (f" ({entry['failed']} failed)" if entry["failed"] else "")
        if ok:
            lines.append(f"| {tool} | {ratio} | {measured} | {figure(entry['median_rest_mean'])} | "
                         f"{figure(entry['worst_rest_max'])} | {figure(entry['median_posed_mean'])} | "
                         f"{figure(entry['worst_posed_max'])} | {degrees(entry['median_rest_normal_mean'])} | "
                         f"{degrees(entry['median_posed_normal_mean'])} | {entry['joints_lost']} | "
                         f"{entry['on_target']} of {len(ok)} |")
        else:
            lines.append(f"| {tool} | {ratio} | {measured} | | | | | | | | |")
    return lines, table


def main(argv):
    if len(argv) != 2:
        print("usage: report.py OUT_DIR", file=sys.stderr)
        return 2
    out = argv[1]
    try:
        models, rows = collect(out)
    except (OSError, ValueError, KeyError) as e:
        print(f"report.py: {e}", file=sys.stderr)
        return 1
    summary_lines, summary_table = summary(rows)
    text = "\n".join(["### Models", ""] + model_table(models) +
                     ["", "### Per model, tool and level", ""] + run_table(rows) +
                     ["", "### Summary per tool and ratio", ""] + summary_lines) + "\n"
    lost = {f"{r['model']} {r['tool']} {r['ratio']}": r["joints_lost"] for r in rows if r.get("joints_lost")}
    if lost:
        text += "\nJoints lost, by name:\n\n" + "\n".join(f"- {k}: {', '.join(v)}" for k, v in lost.items()) + "\n"
    try:
        with open(os.path.join(out, "quality.md"), "w") as f:
            f.write(text)
        with open(os.path.join(out, "quality.json"), "w") as f:
            json.dump({"models": models, "runs": rows, "summary": summary_table}, f, indent=1)
    except OSError as e:
        print(f"report.py: cannot write into {out}: {e.strerror}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
