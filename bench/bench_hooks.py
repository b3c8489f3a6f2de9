"""What lifecycle hooks cost a run: the 3-node chain, checkpointed (so a hook
point fires every step), with no hook runtime, with a runtime whose predicate
matches nothing, and with one observational Python hook per step."""

import tovaline as tv
from bench_graph import _register, _time_runs, chain_graph

RUNS = 5_000
STEPS = 3


def _definition(matches):
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = "observe"
    data.phase = tv.HookPhase.CheckpointPublished
    data.delivery = tv.HookDelivery.DurableObservational
    data.failure_mode = tv.HookFailureMode.Continue
    if not matches:
        data.predicate.kind = tv.HookPredicateKind.Equals
        data.predicate.value = "no such event"
    return tv.HookDefinition.create(data)


def _engine(node_type, runtime):
    engine = tv.GraphEngine.compile(chain_graph(node_type), tv.NodeContext(), tv.InMemoryCheckpointStore())
    if runtime is not None:
        engine.set_hook_runtime(runtime)
    return engine


def run():
    native = _register()
    calls = []
    runtimes = {
        "no hook runtime": None,
        "a predicate that matches nothing": tv.create_hook_runtime([_definition(False)], {"observe": print}),
        "one observational Python hook": tv.create_hook_runtime(
            [_definition(True)], {"observe": lambda mapped, event_type, data: calls.append(event_type)}),
    }
    kinds = [("python", "bench_trivial")] + ([("native", "bench_native")] if native else [])
    rows = []
    for kind, node_type in kinds:
        for label, runtime in runtimes.items():
            us = _time_runs(_engine(node_type, runtime), RUNS)
            rows.append((f"hooks, chain of 3, {kind} nodes, {label}: per step", us / STEPS, "us"))
            calls.clear()
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:<80} {figure:>12.3f}  {unit}")
