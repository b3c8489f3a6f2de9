"""Compares builds on the rows of benchmark modules, in alternating rounds.

    .venv/bin/python bench/ab_rounds.py --rounds 7 --module bench_checkpoint_stores \\
        A=/path/to/old/python B=/path/to/other/python C=python

Each round runs every module once per build, the builds in the order given,
each in a fresh process whose `tovaline` comes from that build's python
folder; several folders joined by os.pathsep are all put on the path (the
build's build/testing folder as well, for the rows that need the test-only
module). The modules themselves are this folder's, so every build runs the
same workload. Interleaving the rounds makes the machine's load, which moves
over minutes, fall on every build alike. The table gives each build's median
and, for the last build against each other one, in how many rounds it was
faster and the two-sided p-value of a sign test on those rounds.
The raw figures go to --raw (JSON) so the table can be written again from them.
"""

import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
HIGHER_IS_BETTER = {"saves/s"}
ONE_ROUND = "import json, sys, importlib; print(json.dumps(importlib.import_module(sys.argv[1]).run()))"


def one_round(module, python_folders):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, python_folders), str(HERE)]))
    done = subprocess.run([sys.executable, "-c", ONE_ROUND, module], env=env, capture_output=True, text=True,
                          timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"{module} against {os.pathsep.join(map(str, python_folders))} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def sign_test(wins, rounds):
    """Two-sided p-value of `wins` out of `rounds` under a fair coin."""
    tail = sum(math.comb(rounds, k) for k in range(min(wins, rounds - wins) + 1)) / 2**rounds
    return min(1.0, 2 * tail)


def faster(figure, other, unit):
    return figure > other if unit in HIGHER_IS_BETTER else figure < other


def table(raw, names):
    """raw: {row: {"unit": u, "figures": {build: [per round]}}}."""
    last, others = names[-1], names[:-1]
    head = "| workload | unit | " + " | ".join(f"{name} median" for name in names)
    head += "".join(f" | {last} faster than {other} (p)" for other in others) + " |"
    lines = [head, "|" + "---|" * (2 + len(names) + len(others))]
    for row, entry in raw.items():
        figures, unit = entry["figures"], entry["unit"]
        cells = [f"{statistics.median(figures[name]):.4g}" for name in names]
        for other in others:
            pairs = list(zip(figures[last], figures[other]))
            wins = sum(faster(mine, theirs, unit) for mine, theirs in pairs)
            cells.append(f"{wins}/{len(pairs)} ({sign_test(wins, len(pairs)):.3g})")
        lines.append(f"| {row} | {unit} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--module", action="append", required=True)
    parser.add_argument("--raw", type=pathlib.Path, default=pathlib.Path("ab_rounds.json"))
    parser.add_argument("builds", nargs="+", help="NAME=python folder(s) of that build")
    arguments = parser.parse_args()
    builds = [build.split("=", 1) for build in arguments.builds]
    names = [name for name, _ in builds]
    raw, loads = {}, []
    for round_index in range(arguments.rounds):
        for module in arguments.module:
            for name, folder in builds:
                loads.append(os.getloadavg()[0])
                folders = [pathlib.Path(part).resolve() for part in folder.split(os.pathsep)]
                for row, figure, unit in one_round(module, folders):
                    entry = raw.setdefault(row, {"unit": unit, "figures": {n: [] for n in names}})
                    entry["figures"][name].append(figure)
        print(f"round {round_index + 1} done, load {loads[-1]:.1f}", file=sys.stderr, flush=True)
        arguments.raw.write_text(json.dumps({"builds": names, "loads": loads, "rows": raw}, indent=1))
    print(f"load average (1 min) at the start of each process: min {min(loads):.1f}, "
          f"median {statistics.median(loads):.1f}, max {max(loads):.1f}")
    print(table(raw, names))


if __name__ == "__main__":
    main()
