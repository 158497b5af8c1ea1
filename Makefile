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
DEPS_STAMP := $(VENV)/.deps-installed
INSTALL_STAMP := $(VENV)/.velmo-installed
ENGINE_SOURCES := $(wildcard src/*.cpp src/*.h src/*.inc include/*.h) CMakeLists.txt pyproject.toml
PACKAGE_SOURCES := $(shell find python -type f -not -name '*.pyc' 2>/dev/null)

.PHONY: all demo test test-python test-cpp test-asan bench bench-quick fuzz format clean check-python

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
	cmake -S . -B $(BUILD)/cpp -DVELMO_BUILD_TESTS=ON -DVELMO_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(BUILD)/cpp -j $(JOBS) --target velmo_cpp_tests
	cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

test-python: $(INSTALL_STAMP)
	$(PY) -m pytest -q -n $(JOBS) tests

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole pytest suite run against it. The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded; leak detection is off
# because the interpreter keeps objects alive at exit by design (leaks are
# checked by the leak tests instead).
ASAN_LIB = $(shell g++ -print-file-name=libasan.so)
test-asan: $(DEPS_STAMP)
	cmake -S . -B $(BUILD)/asan -DVELMO_SANITIZE=ON -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS) --target _velmo
	LD_PRELOAD=$(ASAN_LIB) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VELMO_SANITIZED=1 \
	  PYTHONPATH=$(abspath $(BUILD)/asan):$(abspath python) $(PY) -m pytest -q -n $(JOBS) -p no:cacheprovider tests

test: test-cpp test-python test-asan

bench: $(INSTALL_STAMP)
	$(PY) bench/run.py

bench-quick: $(INSTALL_STAMP)
	$(PY) bench/run.py --quick

format:
	clang-format -i src/*.cpp src/*.h include/*.h tests/cpp/*.cpp

clean:
	rm -rf $(BUILD) $(VENV)
