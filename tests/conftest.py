"""Shared fixtures for the Python surface tests."""

import locale
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import traceback
import uuid
import warnings

import pytest
from pg_helpers import psql, with_database
from waiting_model_server import WaitingModelServer

REPO = pathlib.Path(__file__).resolve().parents[1]


# Tests a sanitizer run (scripts/with-sanitizer sets TOVALINE_SANITIZER) skips:
# marker -> (the sanitizers it skips under, why).
SKIPPED_UNDER_SANITIZERS = {
    "forks_with_threads": (
        {"address", "thread"},
        "forks while other threads run; a sanitizer's runtime is not fork-safe then: a forked child can find "
        "AddressSanitizer's allocator locked by a thread of its parent (and hang in its first malloc), and "
        "ThreadSanitizer ends a forked child that starts threads"),
    "ends_threads_on_fibers": (
        {"thread"},
        "a thread the interpreter ends (pthread_exit) while it runs a run's fiber leaves on a stack that "
        "ThreadSanitizer does not know as the thread's: the sanitizer's own check on the thread's exit stops "
        "the process"),
    "reads_make_build": (
        {"address", "thread"},
        "reads what `make build` writes into python/ (the module, its type stubs), which a sanitizer run, "
        "built into a folder of its own, neither builds nor loads"),
}


def pytest_configure(config):
    for marker, (_, reason) in SKIPPED_UNDER_SANITIZERS.items():
        config.addinivalue_line("markers", f"{marker}: {reason}; skipped under a sanitizer")


def pytest_collection_modifyitems(config, items):
    sanitizer = os.environ.get("TOVALINE_SANITIZER")
    for marker, (sanitizers, reason) in SKIPPED_UNDER_SANITIZERS.items():
        if sanitizer in sanitizers:
            skip = pytest.mark.skip(reason=reason)
            for item in items:
                if marker in item.keywords:
                    item.add_marker(skip)


@pytest.fixture
def waiting_model_server():
    """Starts chat-completions servers for many model calls in flight at once:
    `waiting_model_server(answer_when_open=K)` answers only once K requests are
    open at the same time, `waiting_model_server(delay=s)` answers each after s
    seconds (tests/waiting_model_server.py says more). Each runs in a child
    process, stopped at teardown; its `base_url` ends in /v1, as an
    OpenAIProvider's does."""
    servers = []

    def start(**options):
        servers.append(WaitingModelServer(**options))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


# A PostgreSQL database per test on a throwaway cluster: the cluster is the one
# whose URI is in TOVALINE_TEST_PG_URI (`make test` runs pytest under
# scripts/with-postgres, which sets it); without it, one is started for this
# session and stopped at its end.
@pytest.fixture(scope="session")
def pg_cluster():
    uri = os.environ.get("TOVALINE_TEST_PG_URI")
    if uri:
        yield uri
        return
    started = subprocess.run(
        [str(REPO / "scripts" / "postgres-start")], capture_output=True, text=True, check=True, timeout=120
    )
    settings = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
    os.environ["TOVALINE_TEST_PG_URI"] = settings["TOVALINE_TEST_PG_URI"]  # child processes use it too
    try:
        yield settings["TOVALINE_TEST_PG_URI"]
    finally:
        del os.environ["TOVALINE_TEST_PG_URI"]
        subprocess.run([str(REPO / "scripts" / "postgres-stop"), settings["TOVALINE_TEST_PG_DIR"]], timeout=120)


class PgDatabase:
    def __init__(self, cluster_uri):
        self.cluster_uri = cluster_uri
        self.name = f"tovaline_py_{os.getpid()}_{uuid.uuid4().hex[:10]}"
        self.uri = with_database(cluster_uri, self.name)

    def query(self, sql):
        return psql(self.uri, sql)

    def terminate_sessions(self):
        psql(
            self.cluster_uri,
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            f"WHERE datname = '{self.name}' AND pid <> pg_backend_pid()",
        )


@pytest.fixture
def pg_database(pg_cluster):
    """A fresh database of its own for one test (dropped afterwards, sessions and all)."""
    database = PgDatabase(pg_cluster)
    psql(pg_cluster, f"CREATE DATABASE {database.name}")
    try:
        yield database
    finally:
        psql(pg_cluster, f"DROP DATABASE IF EXISTS {database.name} WITH (FORCE)")


@pytest.fixture(scope="session")
def native():
    from tovaline_engine import _tovaline

    return _tovaline


@pytest.fixture(scope="session")
def internals(native):
    """The test-only module that reaches binding internals (built beside the tests, never installed)."""
    import _tovaline_testing

    return _tovaline_testing



NODE_PAST_DEADLINE_SCRIPT = """
import tovaline as tv

{setup}

class Node:
    def run(self, input):
{body}
        return []

    def get_name(self):
        return "node"

tv.NodeFactory.register_type("node", lambda name, config, ctx: Node())
engine = tv.GraphEngine.compile(
    {{"channels": {{}}, "nodes": {{"node": {{"type": "node"}}}},
     "edges": [{{"from": "__start__", "to": "node"}}, {{"from": "node", "to": "__end__"}}]}},
    tv.NodeContext())
try:
    engine.run(tv.RunConfig(thread_id="t"), tv.RunMetadata(timeout_ms=200))
except RuntimeError as error:
    print(str(error).split(" (")[0])
{after}
"""


@pytest.fixture
def node_past_deadline():
    """Runs, in a child process, a one-node graph with a 200 ms deadline whose node
    runs `body` (after `setup`, at module level); returns the lines the child
    printed: how the run ended, then what `after` prints. A call in the node that
    does not hear the run's deadline fails the test at the child's time bound."""
    def run(setup, body, after=""):
        script = NODE_PAST_DEADLINE_SCRIPT.format(setup=textwrap.dedent(setup),
                                                  body=textwrap.indent(textwrap.dedent(body), " " * 8),
                                                  after=textwrap.dedent(after))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    return run


@pytest.fixture
def in_forked_child():
    """Runs `body()` in a child forked from this process, under an alarm of its
    own, and returns the child's exit status: what `body` returned (0 for None),
    1 when it raised (its traceback on standard error), -14 when it hung. The
    child leaves with os._exit: nothing of the test runner runs there again."""
    def run(body, seconds=30):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
            pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)  # the test runner's timeout is the parent's
                signal.alarm(seconds)
                status = body() or 0
            except BaseException:  # noqa: BLE001 - reported by the status
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    return run


@pytest.fixture(scope="session")
def made_locales(tmp_path_factory):
    """A directory of locales made for the tests (the machine may have none but C)."""
    if shutil.which("localedef") is None:
        pytest.skip("needs localedef to make a locale")
    return tmp_path_factory.mktemp("locales")


@pytest.fixture
def process_locale(made_locales):
    """Switches one category of the process's locale, for instance
    `process_locale(locale.LC_NUMERIC, "de_DE")`, to a locale made from the
    system's definitions; restored after the test."""
    restore = []

    def switch(category, name):
        path = made_locales / (name + ".UTF-8")
        if not path.exists():
            made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", str(path)], capture_output=True)
            if made.returncode not in (0, 1) or not path.exists():  # 1: made, with warnings
                pytest.skip(f"this system cannot make the {name} locale")
        restore.append((category, locale.setlocale(category), os.environ.get("LOCPATH")))
        os.environ["LOCPATH"] = str(made_locales)
        locale.setlocale(category, name + ".UTF-8")

    yield switch
    for category, previous, previous_path in reversed(restore):
        locale.setlocale(category, previous)
        if previous_path is None:
            os.environ.pop("LOCPATH", None)
        else:
            os.environ["LOCPATH"] = previous_path


@pytest.fixture
def provider_returning_none(native):
    """A Python provider whose `complete` and `complete_stream` forget to return."""

    class ForgetsToReturn(native.Provider):
        def get_name(self):
            return "forgets"

        def complete(self, params):
            pass

        def complete_stream(self, params, on_chunk):
            pass

    return ForgetsToReturn()


# Definitions `GraphEngine.compile` accepted during the session, as JSON text
# (so later changes to the dict do not count); checked once the session ends.
COMPILED_DEFINITIONS = []


@pytest.fixture(scope="session", autouse=True)
def compiled_definitions_are_recorded(native):
    """Every definition `GraphEngine.compile` accepts during the session must also
    validate against `export_schema()` (see pytest_sessionfinish)."""
    import json

    compile_graph = native.GraphEngine.compile

    def recording_compile(definition, *args, **kwargs):
        engine = compile_graph(definition, *args, **kwargs)
        COMPILED_DEFINITIONS.append(json.dumps(definition))
        return engine

    native.GraphEngine.compile = staticmethod(recording_compile)
    yield
    native.GraphEngine.compile = staticmethod(compile_graph)


def pytest_sessionfinish(session, exitstatus):
    # Checked here rather than in the fixture's teardown: thousands of
    # definitions take minutes to validate under a sanitizer, past any one
    # test's time bound, and the check belongs to no test.
    if not COMPILED_DEFINITIONS:
        return
    import json

    import jsonschema

    from tovaline_engine import _tovaline

    validator = jsonschema.Draft202012Validator(_tovaline.export_schema())
    refused = {}
    for text in set(COMPILED_DEFINITIONS):
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in validator.iter_errors(json.loads(text))]
        if errors:
            refused[text] = errors
    if refused:
        report = f"{len(refused)} compiled definition(s) fail the exported schema:\n" + "\n".join(
            f"{text}\n  " + "\n  ".join(errors) for text, errors in list(refused.items())[:10])
        session.config.get_terminal_writer().line(report, red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
