# One entry point for newcomers and CI: `make demo`, `make test`.
VENV        := .venv
PY          := $(VENV)/bin/python
BUILD_DIR   := build
# Build jobs: one per core, but no more than the memory available holds (a
# compiler process of this project peaks near 2.7 GB; MEM_PER_JOB_MB says how much).
MEM_PER_JOB_MB ?= 2800
JOBS        ?= $(shell scripts/build-jobs $(MEM_PER_JOB_MB))
BUILD_TYPE  ?= RelWithDebInfo
ASAN_DIR    := build-asan
TSAN_DIR    := build-tsan
comma       := ,
PYTEST_ARGS ?= tests
# ON: a compiler warning in the project's sources fails `make build` (CI sets it,
# .ci/run); OFF: warnings are shown only.
WARNINGS_AS_ERRORS ?= OFF
CTEST_ARGS  ?=
export PYTHONPATH := $(CURDIR)/python:$(CURDIR)/$(BUILD_DIR)/testing

.PHONY: setup build module demo test check-layers test-engine test-python asan-module test-asan test-asan-stack test-tsan \
	test-tsan-python stress bench clean

setup: $(VENV)/.requirements.sha

# Building needs only the build tools (requirements-build.txt), so `make demo`
# does not wait for the tests' tools; `make setup` and the test targets install
# those too (requirements-dev.txt).
$(VENV)/.build-requirements.sha: scripts/setup requirements-build.txt
	scripts/setup build

# After the build's, so that `make -j` never runs two pip installs into .venv at once.
$(VENV)/.requirements.sha: $(VENV)/.build-requirements.sha requirements-dev.txt
	scripts/setup

# configure(<build dir>, <extra CMake arguments>)
configure = $(VENV)/bin/cmake -S . -B $(1) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  "-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE_LAUNCHER)" $(2)
# ccache with precompiled headers: it must not reject a unit for the macros a
# precompiled header defines or for __TIME__ in a system header. Paths inside
# this checkout are hashed relative to it and the build folder's path not at
# all, so a fresh clone anywhere (a CI job) is served by the cache another
# clone filled: the precompiled headers then come from the cache byte for byte,
# and so do the units that include them.
CCACHE_LAUNCHER := env;CCACHE_SLOPPINESS=pch_defines,time_macros;CCACHE_BASEDIR=$(CURDIR);CCACHE_NOHASHDIR=true;ccache

# The stamp names the WARNINGS_AS_ERRORS this folder was configured with, so
# asking for the other one configures it again.
$(BUILD_DIR)/build.ninja: $(VENV)/.build-requirements.sha CMakeLists.txt $(BUILD_DIR)/.warnings-as-errors-$(WARNINGS_AS_ERRORS)
	$(call configure,$(BUILD_DIR),-DTOVALINE_WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS))

$(BUILD_DIR)/.warnings-as-errors-%:
	mkdir -p $(BUILD_DIR)
	rm -f $(BUILD_DIR)/.warnings-as-errors-*
	touch $@

build: $(BUILD_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

# The module and what it links, without the unit tests and the test-only module.
module: $(BUILD_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS) --target _tovaline

demo: module
	$(PY) examples/quickstart.py

# No file of the engine, its tests or the binding includes a header of an area
# above its own; test folders are named after areas (docs/architecture.md).
check-layers:
	scripts/check-layers

# Tests that need PostgreSQL find a throwaway cluster through TOVALINE_TEST_PG_URI.
test-engine: check-layers build
	scripts/with-postgres $(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build setup
	scripts/with-postgres $(PY) -m pytest -q tests

test: test-engine test-python

# Sanitizer runs (docs/building.md): slow, so not part of `make test`. Each
# sanitizer has its own build folder; none touches the module of `make build`.
# The Python runs start the interpreter through scripts/with-sanitizer, and pass
# --capture=sys: a sanitizer's report goes straight to the terminal, not into
# the capture of a test whose process it then stops.
# The Python tests where runs move between threads and fibers most: runs from
# many threads, awaitable runs on asyncio loops, stops, and the stress workload.
FIBER_TESTS := tests/graph tests/stress tests/checkpoint/test_stops_during_step_saves.py \
	tests/checkpoint/test_waits_for_a_busy_store_connection.py
# sanitized_pytest(<address|thread>, <build dir>, <pytest arguments>)
sanitized_pytest = scripts/with-postgres scripts/with-sanitizer $(1) $(2) $(PY) -m pytest -q -x --capture=sys $(3)

# test-asan: the whole Python suite against a module built with AddressSanitizer
# and UndefinedBehaviorSanitizer. Tests that read what `make build` writes skip.
$(ASAN_DIR)/build.ninja: $(VENV)/.requirements.sha CMakeLists.txt
	$(call configure,$(ASAN_DIR),-DTOVALINE_SANITIZE=address$(comma)undefined \
	  -DTOVALINE_PACKAGE_ROOT=$(CURDIR)/$(ASAN_DIR)/python -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)

asan-module: $(ASAN_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(ASAN_DIR) -j $(JOBS) --target _tovaline _tovaline_testing

# The stress tests run longer here than in `make test`.
test-asan: asan-module
	TOVALINE_STRESS_SECONDS=$${TOVALINE_STRESS_SECONDS:-5} \
	  $(call sanitized_pytest,address,$(ASAN_DIR),$(PYTEST_ARGS))

# test-asan-stack: the fiber-heavy tests with ASan's check for a use of a
# function's stack after it returned (each frame's locals move to a heap
# "fake stack"; the fibers tell ASan of every switch, engine/src/core/fiber.cpp).
test-asan-stack: asan-module
	ASAN_OPTIONS=detect_stack_use_after_return=1 \
	  $(call sanitized_pytest,address,$(ASAN_DIR),$(FIBER_TESTS))

# test-tsan: the engine's unit tests built with ThreadSanitizer.
$(TSAN_DIR)/build.ninja: $(VENV)/.requirements.sha CMakeLists.txt
	$(call configure,$(TSAN_DIR),-DTOVALINE_SANITIZE=thread \
	  -DTOVALINE_PACKAGE_ROOT=$(CURDIR)/$(TSAN_DIR)/python)

test-tsan: $(TSAN_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(TSAN_DIR) -j $(JOBS) --target engine_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  TOVALINE_STRESS_RUNS=$${TOVALINE_STRESS_RUNS:-4000} \
	  scripts/with-postgres $(VENV)/bin/ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# test-tsan-python: the fiber-heavy Python tests against a module built with
# ThreadSanitizer: the binding's paths where runs move between threads.
test-tsan-python: $(TSAN_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(TSAN_DIR) -j $(JOBS) --target _tovaline _tovaline_testing
	$(call sanitized_pytest,thread,$(TSAN_DIR),$(FIBER_TESTS))

# stress: the stress tests for minutes (docs/building.md): the engine's with
# native nodes, then the Python workload in child processes.
STRESS_SECONDS ?= 120
stress: build setup
	TOVALINE_STRESS_RUNS=$$(( $(STRESS_SECONDS) * 800 )) $(BUILD_DIR)/engine/tests/graph_tests --gtest_filter='*Stress*'
	TOVALINE_STRESS_SECONDS=$(STRESS_SECONDS) TOVALINE_STRESS_CHILDREN=$(JOBS) $(PY) -m pytest -q tests/stress

bench: build setup
	$(PY) bench/run.py

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) python/tovaline_engine/_tovaline*.so
