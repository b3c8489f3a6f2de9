"""How long a cancelled artifact request takes to return: the time from
CancelToken.cancel() to ArtifactProvider.execute returning, for a long-running
job waiting between two polls (an interval no caller would wait out) and for a
one-shot provider waiting on its own. The providers are the engine's test
providers from the test-only module (no component of the package supplies one)."""

import statistics
import threading
import time

import _tovaline_testing as internals

import tovaline as tv

ROUNDS = 20
SETTLE_S = 0.02  # lets the call reach its wait before it is cancelled


def _latency_ms(provider, request, entered):
    request.cancel_token = tv.CancelToken()
    returned = []
    thread = threading.Thread(target=lambda: (provider.execute(request), returned.append(time.perf_counter())))
    thread.start()
    assert entered(provider)
    time.sleep(SETTLE_S)
    cancelled = time.perf_counter()
    request.cancel_token.cancel()
    thread.join()
    return (returned[0] - cancelled) * 1e3


def _between_polls():
    request = tv.ArtifactRequest(mode=tv.ArtifactExecutionMode.LongRunning, poll=tv.ArtifactPollPolicy(5, 3_600_000))
    return [_latency_ms(internals.JobArtifactProvider(0), request, lambda p: p.wait_until_started())
            for _ in range(ROUNDS)]


def _one_shot_wait():
    return [_latency_ms(internals.GateArtifactProvider(), tv.ArtifactRequest(), lambda p: p.wait_until_entered())
            for _ in range(ROUNDS)]


def run():
    rows = []
    for label, measure in (("between two polls", _between_polls), ("in a one-shot provider", _one_shot_wait)):
        samples = measure()
        rows.append((f"cancel: artifact request waiting {label}, median", statistics.median(samples), "ms"))
        rows.append((f"cancel: artifact request waiting {label}, worst of {ROUNDS}", max(samples), "ms"))
    return rows
