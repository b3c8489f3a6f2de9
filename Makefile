# One entry point for newcomers and CI: `make demo`, `make test`.
VENV        := .venv
PY          := $(VENV)/bin/python
BUILD_DIR   := build
JOBS        ?= $(shell nproc)
BUILD_TYPE  ?= RelWithDebInfo
export PYTHONPATH := $(CURDIR)/python:$(CURDIR)/$(BUILD_DIR)/testing

.PHONY: setup build demo test check-layers test-engine test-python bench clean

setup: $(VENV)/.requirements.sha

$(VENV)/.requirements.sha: scripts/setup requirements-dev.txt
	scripts/setup

$(BUILD_DIR)/build.ninja: $(VENV)/.requirements.sha CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

build: $(BUILD_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(PY) examples/quickstart.py

# No engine area includes a header of an area above it (docs/architecture.md).
check-layers:
	scripts/check-layers

# Tests that need PostgreSQL find a throwaway cluster through TOVALINE_TEST_PG_URI.
test-engine: check-layers build
	scripts/with-postgres $(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	scripts/with-postgres $(PY) -m pytest -q tests

test: test-engine test-python

bench: build
	$(PY) bench/run.py

clean:
	rm -rf $(BUILD_DIR) python/tovaline_engine/_tovaline*.so
