"""Runs every benchmark in bench/, prints one table of figures and writes it to
bench/results.md with what is needed to compare two runs (the machine's cores).
The hand-written notes of bench/notes.md (where the time goes, what a change
removed) follow the table, so a new run never loses them.

Each bench_*.py module exposes run() -> rows of (workload, figure, unit). A
module that fails is named after the table and makes the exit status 1; the
figures of the others are still printed and written.
"""

import datetime
import importlib
import os
import pathlib
import platform
import subprocess
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent


def collect(folder):
    """Runs each benchmark module of `folder`; returns (rows, failures)."""
    rows, failures = [], []
    sys.path.insert(0, str(folder))
    for path in sorted(folder.glob("bench_*.py")):
        print(f"running {path.name} ...", file=sys.stderr, flush=True)
        try:
            rows.extend(importlib.import_module(path.stem).run())
        except Exception:
            traceback.print_exc()
            failures.append(path.name)
    return rows, failures


def figure_text(figure):
    return f"{figure:.1f}" if abs(figure) >= 100 else f"{figure:.3f}"


def machine_lines():
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    lines = [
        f"- cores: {os.cpu_count()} ({usable} usable by this process)",
        f"- machine: {platform.machine()}, {platform.system()} {platform.release()}",
        f"- Python: {platform.python_version()}",
        f"- taken: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
    ]
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True)
    except OSError:  # no git: a copy of the sources, not a clone
        return lines
    if commit.returncode == 0:
        lines.append(f"- commit: {commit.stdout.strip()}")
    return lines


def table_lines(rows):
    width = max([len("workload")] + [len(name) for name, _, _ in rows])
    lines = [f"| {'workload':<{width}} | {'figure':>12} | unit |", f"|{'-' * (width + 2)}|{'-' * 13}:|------|"]
    lines += [f"| {name:<{width}} | {figure_text(figure):>12} | {unit} |" for name, figure, unit in rows]
    return lines


def report(rows, failures, notes=""):
    lines = ["# Benchmark figures", "", "Written by `make bench` (bench/run.py).", ""]
    lines += machine_lines() + [""] + table_lines(rows)
    if failures:
        lines += ["", "Not measured (the benchmark failed): " + ", ".join(failures)]
    if notes.strip():
        lines += ["", notes.strip()]
    return "\n".join(lines) + "\n"


def main(folder=HERE, results=HERE / "results.md", notes=None):
    notes = folder / "notes.md" if notes is None else notes
    rows, failures = collect(folder)
    text = report(rows, failures, notes.read_text(encoding="utf-8") if notes.exists() else "")
    results.write_text(text, encoding="utf-8")
    print(text, end="")
    print(f"(written to {results})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
