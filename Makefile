# The project's commands. `make demo` renders the bundled example; `make test`
# builds everything into a local virtual environment and runs every test.
# Both set up what they need on a fresh machine.

VENV ?= .venv
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Python 3.13: `python3.13` on PATH, else under pyenv. A pyenv shim that
# cannot run 3.13 here is skipped.
PYTHON313 ?= $(shell for c in python3.13 $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 \
	$$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
	if command -v "$$c" >/dev/null 2>&1 && "$$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; \
	then command -v "$$c"; break; fi; done)

PY := $(VENV)/bin/python
# CMake from the virtual environment (requirements-dev.txt), so that nothing
# but Python 3.13 needs to be on the machine beforehand.
CMAKE := $(abspath $(VENV))/bin/cmake
CTEST := $(abspath $(VENV))/bin/ctest
DEPS_STAMP := $(VENV)/.deps-installed
INSTALL_STAMP := $(VENV)/.velmo-installed
ENGINE_SOURCES := $(wildcard src/*.cpp src/*.h src/*/*.cpp src/*/*.h src/*/*.inc include/*.h) CMakeLists.txt pyproject.toml
PACKAGE_SOURCES := $(shell find python -type f -not -name '*.pyc' 2>/dev/null)

.PHONY: all demo test test-python test-cpp test-asan test-plain bench bench-quick bench-site fuzz fuzz-build fuzz-python format clean check-python

all: $(INSTALL_STAMP)

check-python:
	@if [ -z "$(PYTHON313)" ]; then \
	  echo "error: Python 3.13 not found. Install it as 'python3.13' on PATH or with pyenv (pyenv install 3.13)," >&2; \
	  echo "       or run make with PYTHON313=/path/to/python3.13" >&2; exit 1; fi

$(DEPS_STAMP): requirements-dev.txt | check-python
	@test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	@touch $@

$(INSTALL_STAMP): $(DEPS_STAMP) $(ENGINE_SOURCES) $(PACKAGE_SOURCES)
	$(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=$(BUILD)/py -C cmake.define.VELMO_WERROR=ON .
	@touch $@

# The example site: pages that include a base layout, data from JSON, escaped
# user text and the markdown, linkify and emoji blocks.
demo: $(INSTALL_STAMP)
	@$(PY) -m velmo build examples/site $(BUILD)/site -d examples/site/_data.json
	@echo "open $(abspath $(BUILD))/site/index.html in a browser"

# GoogleTest comes from Debian's archive when it is missing.
$(BUILD)/.gtest-ready:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing GoogleTest (libgtest-dev)"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libgtest-dev >/dev/null; fi
	@mkdir -p $(BUILD) && touch $@

test-cpp: $(DEPS_STAMP) $(BUILD)/.gtest-ready
	$(CMAKE) -S . -B $(BUILD)/cpp -DVELMO_BUILD_TESTS=ON -DVELMO_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(CMAKE) --build $(BUILD)/cpp -j $(JOBS) --target velmo_cpp_tests velmo_embed_tests
	cd $(BUILD)/cpp && $(CTEST) --output-on-failure -j $(JOBS)

# The module built with the result str made the general way (UTF-8 bytes,
# decoded at the end), which tests/test_output_roads.py compares with the
# module's own road on random templates.
BYTE_ROAD := $(BUILD)/byteroad
$(BYTE_ROAD)/.built: $(DEPS_STAMP) $(ENGINE_SOURCES)
	$(CMAKE) -S . -B $(BYTE_ROAD) -DVELMO_STR_OUTPUT=OFF -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build $(BYTE_ROAD) -j $(JOBS) --target _velmo
	@touch $@

test-python: $(INSTALL_STAMP) $(BYTE_ROAD)/.built
	VELMO_BYTE_ROAD=$(abspath $(BYTE_ROAD)) $(PY) -m pytest -q -n $(JOBS) tests

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole pytest suite run against it. The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded; leak detection is off
# because the interpreter keeps objects alive at exit by design (leaks are
# checked by the leak tests instead).
ASAN_LIB = $(shell g++ -print-file-name=libasan.so)
test-asan: $(DEPS_STAMP) $(BYTE_ROAD)/.built
	$(CMAKE) -S . -B $(BUILD)/asan -DVELMO_SANITIZE=ON -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS) --target _velmo
	LD_PRELOAD=$(ASAN_LIB) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VELMO_SANITIZED=1 VELMO_BYTE_ROAD=$(abspath $(BYTE_ROAD)) \
	  PYTHONPATH=$(abspath $(BUILD)/asan):$(abspath python) $(PY) -m pytest -q -n $(JOBS) -p no:cacheprovider tests

# The module built with every fast path switched off (VELMO_FAST_PATHS=OFF,
# see src/fast_paths.h), and the whole pytest suite run against it: each fast
# path restates part of the general code, and this run shows that the
# general code alone gives the same results.
test-plain: $(DEPS_STAMP) $(BYTE_ROAD)/.built
	$(CMAKE) -S . -B $(BUILD)/plain -DVELMO_FAST_PATHS=OFF -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build $(BUILD)/plain -j $(JOBS) --target _velmo
	VELMO_BYTE_ROAD=$(abspath $(BYTE_ROAD)) PYTHONPATH=$(abspath $(BUILD)/plain):$(abspath python) \
	  $(PY) -m pytest -q -n $(JOBS) -p no:cacheprovider tests

test: test-cpp test-python test-plain test-asan

# Fuzzing: libFuzzer targets built by CMake with clang (VELMO_FUZZ=ON),
# AddressSanitizer and UndefinedBehaviorSanitizer, linking the engine and an
# embedded interpreter. `make fuzz` runs FUZZ_TARGET (fuzz_render or
# fuzz_transforms) for FUZZ_SECONDS with FUZZ_JOBS worker processes, starting
# from fuzz/corpus and fuzz/crashes; new inputs go to
# $(BUILD)/fuzz/corpus-<target>, crashes to $(BUILD)/fuzz/artifacts. Workers
# run in fork mode: a crash ends the run; an input that merely asks for too
# much memory ("x" * 10**12) or runs past the timeout does not, but is kept in
# the artifacts and listed at the end. (The harness stops long renders with a
# timer signal, and CPython can lose the exception of a signal handler, e.g.
# when int() of a bad string formats its error message, so a timeout is not a
# finding by itself.) clang and the libFuzzer runtime come from Debian's
# archive when missing.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGET ?= fuzz_render
FUZZ_FLAGS ?=
FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_CMAKE = $(CMAKE) -S . -DCMAKE_CXX_COMPILER=$$(cat $(FUZZ_BUILD)/clangxx) -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE=$(abspath $(PY)) -DVELMO_FUZZ=ON

# Finds clang++ (installing clang and the libFuzzer runtime when there is none,
# or when it cannot link a fuzzer) and records its path.
$(FUZZ_BUILD)/clangxx:
	@mkdir -p $(FUZZ_BUILD)
	@find_clang() { for c in clang++ clang++-22 clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do \
	    command -v $$c >/dev/null 2>&1 && { command -v $$c; return 0; }; done; return 1; }; \
	links_fuzzer() { echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
	    > $(FUZZ_BUILD)/probe.cpp && $$1 -fsanitize=fuzzer $(FUZZ_BUILD)/probe.cpp -o $(FUZZ_BUILD)/probe >/dev/null 2>&1; }; \
	CXX=$$(find_clang); \
	if [ -z "$$CXX" ] || ! links_fuzzer "$$CXX"; then \
	  echo "installing clang and the libFuzzer runtime (clang, libclang-rt-dev)"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null; \
	  CXX=$$(find_clang); \
	fi; \
	if [ -z "$$CXX" ] || ! links_fuzzer "$$CXX"; then echo "error: no clang++ that can link a libFuzzer target" >&2; exit 1; fi; \
	rm -f $(FUZZ_BUILD)/probe $(FUZZ_BUILD)/probe.cpp; echo "$$CXX" > $@

fuzz-build: $(DEPS_STAMP) $(FUZZ_BUILD)/clangxx
	$(FUZZ_CMAKE) -B $(FUZZ_BUILD)/targets >/dev/null
	$(CMAKE) --build $(FUZZ_BUILD)/targets -j $(JOBS) --target fuzz_render fuzz_transforms

# The Python-level target (fuzz/fuzz_python.py, atheris) against the engine
# built as a module with the same instrumentation (VELMO_FUZZ_MODULE=ON), so
# that libFuzzer sees the C++ code's coverage too. Its sanitizer runtime is
# the one atheris ships, preloaded; that runtime lacks the handler of UBSan's
# function check.
fuzz-python: $(DEPS_STAMP) $(FUZZ_BUILD)/clangxx
	$(FUZZ_CMAKE) -B $(FUZZ_BUILD)/pymod -DVELMO_FUZZ_MODULE=ON >/dev/null
	$(CMAKE) --build $(FUZZ_BUILD)/pymod -j $(JOBS) --target _velmo
	@$(PY) -c 'import atheris' 2>/dev/null || $(PY) -m pip install --quiet --disable-pip-version-check atheris
	@mkdir -p $(FUZZ_BUILD)/corpus-python $(FUZZ_BUILD)/artifacts
	LD_PRELOAD=$$($(PY) -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=32 PYTHONMALLOC=malloc \
	  PYTHONPATH=$(abspath $(FUZZ_BUILD)/pymod) $(PY) fuzz/fuzz_python.py -max_total_time=$(FUZZ_SECONDS) \
	  -timeout=30 -rss_limit_mb=3072 -artifact_prefix=$(abspath $(FUZZ_BUILD))/artifacts/python- $(FUZZ_FLAGS) \
	  $(FUZZ_BUILD)/corpus-python fuzz/corpus fuzz/crashes

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus-$(FUZZ_TARGET) $(FUZZ_BUILD)/artifacts fuzz/crashes
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(FUZZ_BUILD)/targets/$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -fork=$(FUZZ_JOBS) \
	  -ignore_timeouts=1 -ignore_ooms=1 -timeout=30 -rss_limit_mb=1536 -malloc_limit_mb=512 \
	  -max_len=4096 -dict=fuzz/velmo.dict -artifact_prefix=$(abspath $(FUZZ_BUILD))/artifacts/ \
	  $(FUZZ_FLAGS) $(FUZZ_BUILD)/corpus-$(FUZZ_TARGET) fuzz/corpus fuzz/crashes
	@ls $(FUZZ_BUILD)/artifacts | sed 's|^|fuzz: artifact $(FUZZ_BUILD)/artifacts/|'

# The workloads against their references, then each with the sandbox and
# all budgets on against off.
bench: $(INSTALL_STAMP)
	$(PY) bench/run.py
	$(PY) -m bench.sandbox --rounds 5

bench-quick: $(INSTALL_STAMP)
	$(PY) bench/run.py --quick

# velmo build on a generated site of 5,000 pages: -j 1 against -j 8, and a
# rebuild with nothing changed.
bench-site: $(INSTALL_STAMP)
	$(PY) bench/site_build.py

format:
	@command -v clang-format >/dev/null || { echo "clang-format not found (apt-get install clang-format)" >&2; exit 1; }
	clang-format -i src/*.cpp src/*.h src/*/*.cpp src/*/*.h include/*.h tests/cpp/*.cpp fuzz/*.cpp

clean:
	rm -rf $(BUILD) $(VENV)
