"""Many concurrent runs for a while, in child processes, each ending in its own way.

Short here; `make stress` runs the same workload for minutes
(TOVALINE_STRESS_SECONDS, TOVALINE_STRESS_CHILDREN)."""

import os
import pathlib
import subprocess
import sys

import pytest

WORKLOAD = pathlib.Path(__file__).with_name("workload.py")
SECONDS = float(os.environ.get("TOVALINE_STRESS_SECONDS", "1.5"))
CHILDREN = int(os.environ.get("TOVALINE_STRESS_CHILDREN", "4"))
BASE_SEED = int(os.environ.get("TOVALINE_STRESS_SEED", "1"))


@pytest.mark.timeout(300 + SECONDS * 4)
@pytest.mark.parametrize("ending", ["join", "exit", pytest.param("fork", marks=pytest.mark.forks_with_threads),
                                    pytest.param("fork-everything", marks=pytest.mark.forks_with_threads)])
def test_a_mixed_workload_holds_and_the_process_ends_cleanly(ending):
    seeds = [BASE_SEED * 1000 + i for i in range(CHILDREN)]
    children = [subprocess.Popen([sys.executable, str(WORKLOAD), str(seed), str(SECONDS), ending],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for seed in seeds]
    failures = []
    for seed, child in zip(seeds, children):
        out, err = child.communicate(timeout=240 + SECONDS * 4)
        if child.returncode != 0 or out.strip() != "ok":
            failures.append(f"seed {seed} {ending}: status {child.returncode}\n{out[-2000:]}\n{err[-3000:]}")
    assert not failures, "\n\n".join(failures)
