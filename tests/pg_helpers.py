"""Talking to the test cluster as its superuser, through psql."""

import shutil
import subprocess
from urllib.parse import urlsplit, urlunsplit


def psql(uri, sql):
    """Runs one statement as the cluster's superuser; returns its output (unaligned, tuples only)."""
    result = subprocess.run(
        [shutil.which("psql") or "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri, "-c", sql],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if result.returncode != 0:
        raise RuntimeError(f"psql failed: {result.stderr.strip()}")
    return result.stdout.strip()


def with_database(uri, name):
    parts = urlsplit(uri)
    return urlunsplit(parts._replace(path="/" + name))
