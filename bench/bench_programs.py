"""Programs: compile time of a 10-node program, and what the local host adds to a run of the sealed graph."""

import pathlib
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "program"))

from programs_helpers import register, source  # noqa: E402  the registry the program tests use

import tovaline as tv  # noqa: E402
from tovaline_engine import _tovaline as native  # noqa: E402

COMPILES = 50
RUNS = 300

TEN_NODES = "const g = graph('ten').channel('total', {reducer: 'program_total', default: 0});\n" + "".join(
    f"g.node('n{i}', 'program_step', {{add: {i}}});\n" for i in range(10)) + "g.edge(START, 'n0');\n" + "".join(
    f"g.edge('n{i}', 'n{i + 1}');\n" for i in range(9)) + "g.edge('n9', END);\ndefine(g);\n"


def per_call_us(call, count):
    call()  # warm: the JavaScript thread, the compiled engine
    started = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - started) / count * 1e6


def run():
    snapshot = register(native)
    compiler = native.ProgramCompiler(snapshot)
    program = source(native, TEN_NODES)
    compile_us = per_call_us(lambda: compiler.compile(program), COMPILES)

    host = native.LocalProgramHost(snapshot, "bench", native.ProgramRunBudget())
    bundle = host.compile(program, native.ProgramRunBudget())
    version = host.admit(bundle)
    budget = native.ProgramRunBudget()
    budget.max_core_steps = 100
    hosted_us = per_call_us(lambda: host.run(version, {}, budget), RUNS)

    engine = tv.GraphEngine.compile(bundle.sealed_core_definitions[0]["definition"], tv.NodeContext(),
                                    tv.InMemoryCheckpointStore())
    threads = iter(range(10**9))
    direct_us = per_call_us(lambda: engine.run(tv.RunConfig(thread_id=f"t{next(threads)}", max_steps=100)), RUNS)
    return [
        ("compile, 10-node program", compile_us, "us"),
        ("host run, 10 Python nodes", hosted_us, "us/run"),
        ("GraphEngine run, same sealed graph", direct_us, "us/run"),
        ("host run overhead over GraphEngine", hosted_us - direct_us, "us/run"),
    ]


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:55} {figure:12.1f} {unit}")
