"""A bounded fuzz run over canonical texts, in a subprocess so that a crash fails the test."""

import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_texts_never_crash_and_never_lie_about_their_id(seed):
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, os.path.join(here, "canonical_fuzz.py"), str(seed), "3000"],
                          capture_output=True, text=True, timeout=110, cwd=here)
    assert done.returncode == 0, done.stderr[-2000:]
