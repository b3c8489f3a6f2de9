"""Quickstart: load the engine and round-trip a value through it."""

import tovaline
from tovaline_engine import _tovaline


def main():
    print(f"tovaline {tovaline.__version__}: {_tovaline.__doc__.splitlines()[0]}")
    print("submodules:", ", ".join(sorted(n for n in ("a2a", "mcp") if hasattr(_tovaline, n))))


if __name__ == "__main__":
    main()
