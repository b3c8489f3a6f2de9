"""make bench: one table on standard output and in the results file, whatever a benchmark does."""

import importlib.util
import os
import pathlib

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "bench" / "run.py"


def load_runner():
    spec = importlib.util.spec_from_file_location("bench_runner", RUNNER)
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)
    return runner


def test_a_failing_benchmark_is_named_and_the_others_still_reach_the_table(tmp_path, capsys):
    (tmp_path / "bench_alpha_fig.py").write_text(
        "def run():\n    return [('alpha: per step', 12.3456, 'us'), ('alpha: throughput', 123456.78, 'ops/s')]\n"
    )
    (tmp_path / "bench_beta_fig.py").write_text("def run():\n    raise RuntimeError('no database here')\n")
    (tmp_path / "bench_gamma_fig.py").write_text("def run():\n    return [('gamma: peak memory', 42.0, 'MiB')]\n")
    results = tmp_path / "results.md"

    status = load_runner().main(folder=tmp_path, results=results)

    assert status == 1
    written = results.read_text()
    assert written in capsys.readouterr().out
    assert f"- cores: {os.cpu_count()} " in written
    table = [line for line in written.splitlines() if line.startswith("|")]
    assert [cell.strip() for cell in table[0].split("|")[1:4]] == ["workload", "figure", "unit"]
    assert [row.split("|")[1].strip() for row in table[2:]] == ["alpha: per step", "alpha: throughput", "gamma: peak memory"]
    assert [row.split("|")[2].strip() for row in table[2:]] == ["12.346", "123456.8", "42.000"]
    assert "Not measured (the benchmark failed): bench_beta_fig.py" in written


def test_the_hand_written_notes_follow_the_table_on_every_rewrite(tmp_path):
    (tmp_path / "bench_alpha_fig.py").write_text("def run():\n    return [('alpha: per step', 1.0, 'us')]\n")
    (tmp_path / "notes.md").write_text("## Where the time goes\n\nThe step loop, then the nodes.\n")
    results = tmp_path / "results.md"
    results.write_text("an older table\n")

    for _ in range(2):
        assert load_runner().main(folder=tmp_path, results=results) == 0
        written = results.read_text()
        assert "an older table" not in written
        assert written.index("| alpha: per step") < written.index("## Where the time goes")
        assert written.endswith("The step loop, then the nodes.\n")
        assert written.count("## Where the time goes") == 1
