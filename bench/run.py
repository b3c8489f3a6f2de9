"""Runs every benchmark in bench/ and prints one table of figures."""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).parent


def main():
    rows = []
    sys.path.insert(0, str(HERE))
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        rows.extend(module.run())
    print(f"{'benchmark':<48} {'figure':>14}  unit")
    for name, figure, unit in rows:
        print(f"{name:<48} {figure:>14.3f}  {unit}")
    if not rows:
        print("(no benchmarks yet)")


if __name__ == "__main__":
    main()
