"""Graph runs through a PostgreSQL server restart: runs in flight wait for the
server to come back and finish; no checkpoint is lost and no finished task runs
twice. A run waiting for a server that stays away ends when it is cancelled.
Each test has a cluster of its own, since it restarts or stops it."""

import collections
import pathlib
import re
import subprocess
import threading

import pytest

import tovaline as tv

REPO = pathlib.Path(__file__).resolve().parents[2]
NODE_TYPE = "restart_test_counted"
RUNNERS = 4


class Counted(tv.GraphNode):
    """Counts how often it ran for the run's tag, then appends its name to `trail`."""

    ran = collections.Counter()
    lock = threading.Lock()

    def run(self, input):
        with Counted.lock:
            Counted.ran[(input.state.get("tag"), self.name)] += 1
        return [tv.ChannelWrite("trail", [self.name])]


CHAIN = {
    "name": "restart_chain",
    "channels": {"tag": {"default": ""}, "trail": {"reducer": "append", "default": []}},
    "nodes": {name: {"type": NODE_TYPE} for name in ("a", "b", "c")},
    "edges": [
        {"from": "__start__", "to": "a"},
        {"from": "a", "to": "b"},
        {"from": "b", "to": "c"},
        {"from": "c", "to": "__end__"},
    ],
}


def script(name, *args):
    return subprocess.run(
        [str(REPO / "scripts" / name), *args], capture_output=True, text=True, check=True, timeout=120
    ).stdout


@pytest.fixture
def own_cluster():
    settings = dict(line.split("=", 1) for line in script("postgres-start").splitlines() if "=" in line)
    try:
        yield settings["TOVALINE_TEST_PG_URI"], settings["TOVALINE_TEST_PG_DIR"]
    finally:
        script("postgres-stop", settings["TOVALINE_TEST_PG_DIR"])


@pytest.fixture
def engine_on(own_cluster):
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Counted(name, config, ctx))
    Counted.ran.clear()
    uri, _ = own_cluster
    store = tv.PostgresCheckpointStore(uri, 2)
    return store, tv.GraphEngine.compile(CHAIN, tv.NodeContext(), store)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode", ["fast", "immediate"])
def test_runs_in_flight_survive_a_restart(own_cluster, engine_on, mode):
    store, engine = engine_on
    finished, failures, stop = [], [], threading.Event()
    progress = threading.Condition()

    def runner(index):
        turn = 0
        while not stop.is_set():
            tag = f"runner{index}-{turn}"
            try:
                result = engine.run(tv.RunConfig(thread_id=tag, input={"tag": tag}))
            except Exception as error:  # noqa: BLE001 - every failure is the finding
                with progress:
                    failures.append(f"{tag}: {error}")
                    progress.notify_all()
                return
            with progress:
                finished.append((tag, result.output["trail"]))
                progress.notify_all()
            turn += 1

    def wait_for_runs(more):
        with progress:
            target = len(finished) + more
            progress.wait_for(lambda: len(finished) >= target or failures, timeout=120)

    runners = [threading.Thread(target=runner, args=(i,)) for i in range(RUNNERS)]
    for thread in runners:
        thread.start()
    for _ in range(2):
        wait_for_runs(2 * RUNNERS)
        script("postgres-restart", own_cluster[1], mode)
    wait_for_runs(2 * RUNNERS)
    stop.set()
    for thread in runners:
        thread.join()

    assert failures == []
    assert store.reconnect_count >= 1  # the restarts did cut connections in use
    for tag, trail in finished:
        assert trail == ["a", "b", "c"]
        assert len(store.list(tag)) == 4  # the input and one checkpoint per step
    assert {key for key, count in Counted.ran.items() if count != 1} == set()
    assert len(Counted.ran) == 3 * len(finished)


@pytest.mark.timeout(60)
def test_cancelling_a_run_ends_its_wait_for_the_server(own_cluster, engine_on):
    store, engine = engine_on
    engine.run(tv.RunConfig(thread_id="t", input={"tag": "t"}))  # the pool's connections are in use
    script("postgres-stop", own_cluster[1])
    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="t", input={"tag": "t2"})
    config.cancel_token = token
    timer = threading.Timer(0.3, token.cancel)
    timer.start()
    # The store stops waiting with "run cancelled while waiting for the database
    # to come back"; the run fails with its own stop.
    with pytest.raises(RuntimeError, match=re.escape("run cancelled (thread 't', step 0)")):
        engine.run(config)  # without the cancel it would wait out the reconnect window
    timer.join()
